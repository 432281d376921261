#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace plovarin {

// Longest edge of a preview: sharp on a 3× phone screen at the page's card size.
inline constexpr int PREVIEW_EDGE = 480;
inline constexpr int PREVIEW_QUALITY = 75;

// A JPEG of the picture at `path`, its longest edge at most `edge` pixels, turned as its EXIF
// orientation says; nothing when the file can't be read as a picture. Safe on any thread and on
// several at once (QImage only, no GUI object).
std::optional<std::string> make_jpeg_preview(const std::filesystem::path& path, int edge = PREVIEW_EDGE,
                                             int quality = PREVIEW_QUALITY);

}  // namespace plovarin
