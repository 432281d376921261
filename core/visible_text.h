#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plovarin {

// Text that came from outside (a name a phone sent, a header, a folder's name, what the user
// typed or pasted, a network service's answer) as the window, its tooltips, the notifications
// and the message boxes show it: always valid UTF-8, on one line, read in its own order.
//
// Each character that would act instead of showing becomes U+FFFD, the program's one mark for
// "a character that is not shown here": the C0 and C1 controls and DEL (line feed, carriage
// return, NEL and the terminal's escapes among them), the line and paragraph separators U+2028
// and U+2029, and the bidirectional controls (U+202A-U+202E, U+2066-U+2069) and marks (U+200E,
// U+200F, U+061C). Each ill-formed piece of UTF-8 (a stray byte, a cut sequence, an overlong
// form, a surrogate, anything past U+10FFFF) becomes one U+FFFD as well, the piece being the
// longest start of a sequence that is still well-formed. Everything else, accents and emoji
// included, comes back unchanged; so does a text this has already made visible.
std::string visible_text(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at `text[i]` (1 to 4), or 0 when none
// does there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace plovarin
