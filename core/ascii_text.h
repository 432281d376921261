#pragma once

// Text of the wire and of file names as ASCII: protocol words and names compared without case,
// header values without their padding. Anything past ASCII passes through unchanged.

#include <string>
#include <string_view>

namespace plovarin {

// A space or a tab: the padding of header values.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Lower-cased ASCII copy.
std::string ascii_lower(std::string_view text);

// `s` without the spaces and tabs at either end (a header value's padding).
std::string_view trimmed(std::string_view s);

}  // namespace plovarin
