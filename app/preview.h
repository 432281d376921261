#pragma once

#include <optional>
#include <string>

namespace plovarin {

// Longest edge of a preview: sharp on a 3× phone screen at the page's card size.
inline constexpr int PREVIEW_EDGE = 480;
inline constexpr int PREVIEW_QUALITY = 75;

// A JPEG of the picture in the open file `fd` (read from its start, left open), its longest edge
// at most `edge` pixels, turned as its EXIF orientation says; nothing when the file can't be read
// as a picture. The kind of picture is told from its bytes, whatever its name says. Safe on any
// thread and on several at once (QImage only, no GUI object).
std::optional<std::string> make_jpeg_preview(int fd, int edge = PREVIEW_EDGE, int quality = PREVIEW_QUALITY);

}  // namespace plovarin
