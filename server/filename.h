#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace plovarin {

// Longest name sanitize_filename() returns: room is left for "_" + the 15-character time stamp
// and a "_NNN" suffix against a taken name, within the 255 bytes a folder entry may have.
inline constexpr std::size_t MAX_SANITIZED_NAME = 235;

// Turns a name sent by a client into one safe path component: plain ASCII letters, digits, "_",
// "-" and "."; never "." or ".."; no separator; accepted by Windows (no reserved device name, no
// trailing dot or space); possibly empty. Accented Latin letters become their base letter,
// spaces and other characters "_". Ordinary camera names (IMG_0001.JPG) come back unchanged.
std::string sanitize_filename(std::string_view name);

// Splits a name into stem and extension. The extension runs from the last "." to the end, dot
// included, when some character other than "." comes before that dot; otherwise there is none.
std::pair<std::string, std::string> split_extension(std::string_view name);

}  // namespace plovarin
