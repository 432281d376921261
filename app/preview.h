#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/send/previews.h"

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

// What make_preview will hold in memory at its peak for `source`, told from the picture's header
// without decoding it (see estimate_preview_memory); nothing when the file is no picture.
std::optional<std::uint64_t> preview_cost(const PreviewSource& source);

// What making a preview of the picture in `fd` with its longest edge at most `edge` pixels
// will hold in memory at its peak, from its header alone. For a JPEG: the picture at the scale
// libjpeg decodes it (the smallest of 1/8 to 8/8 that is still as large as the preview), and,
// for a progressive or multi-scan file, the whole picture's DCT coefficients, which libjpeg
// keeps from the first scan to the last (2 bytes per coefficient, 64 per 8 × 8 block of each
// component at its sampling). Other formats are decoded whole, at 4 bytes a pixel or more (but
// for 8-bit PNGs, scaled as they are read). A picture whose size only its decoding would tell counts as the whole
// budget: the allocation limit of Qt's reader, set to that budget, keeps it within.
std::optional<std::uint64_t> estimate_preview_memory(int fd, int edge);

}  // namespace plovarin
