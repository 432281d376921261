#pragma once

#include <optional>
#include <string>

#include "server/previews.h"

namespace plovarin {

// Longest edge of a preview: sharp on a 3× phone screen at the page's card size.
inline constexpr int PREVIEW_EDGE = 480;
inline constexpr int PREVIEW_QUALITY = 75;
// Longest edge of a screen-sized picture, for the page's viewer: a phone's whole screen at its
// density, a tenth of a camera's original in bytes.
inline constexpr int SCREEN_EDGE = 1600;
inline constexpr int SCREEN_QUALITY = 82;

// A JPEG of the picture in the open file `fd` (read from its start, left open), its longest edge
// at most `edge` pixels, turned as its EXIF orientation says; nothing when the file can't be read
// as a picture. The kind of picture is told from its bytes, whatever its name says. Safe on any
// thread and on several at once (QImage only, no GUI object).
std::optional<std::string> make_jpeg_preview(int fd, int edge = PREVIEW_EDGE, int quality = PREVIEW_QUALITY);

// The program's preview maker: the size the source asks for. A screen-sized picture is never
// larger than the original: a picture already within SCREEN_EDGE is not enlarged, and when it is
// a JPEG whose file is smaller than its re-encoding, the original bytes themselves are the answer
// (as sharp as it gets, and cheaper).
std::optional<std::string> make_preview(const PreviewSource& source);

}  // namespace plovarin
