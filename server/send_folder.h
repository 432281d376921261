#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace plovarin {

// Media extensions, compared with the lower-cased extension of a name.
inline constexpr std::array<std::string_view, 6> IMAGE_EXT = {".bmp", ".gif", ".jpg", ".jpeg", ".png", ".webp"};
inline constexpr std::array<std::string_view, 7> VIDEO_EXT = {".3gp", ".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};

// "image", "video", or empty for a name that is neither.
std::string_view media_kind(std::string_view name);

// Content type of a file sent on its own. Never a type a browser would run (HTML, SVG): what is
// not known goes as application/octet-stream.
std::string content_type_for(std::string_view name);

// Opens a walk over the send folder's own entries.
enum class FolderWalk {
    OPEN,     // `it` is at the first entry
    MISSING,  // nothing there, or not a folder
    FAILED,   // there, but it can't be read (access denied)
};
FolderWalk open_folder(const std::filesystem::path& folder, std::filesystem::directory_iterator& it);

// The name of an entry as UTF-8 text; empty when the system can't give it as such.
std::string entry_name(const std::filesystem::directory_entry& entry);

}  // namespace plovarin
