#pragma once

#include <array>
#include <filesystem>
#include <optional>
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

// The name an entry of the send folder goes by in the listing, in single downloads and in the
// archive: path_to_utf8() of its file name, always valid UTF-8 (Latin-1 read of bytes that aren't
// UTF-8, U+FFFD for a lone UTF-16 surrogate on Windows).
std::string entry_name(const std::filesystem::directory_entry& entry);
std::string entry_name(const std::filesystem::path& filename);

// The name a file listed as `listed` is saved under on the phone, alone or in the archive: a
// backslash, a folder separator to Windows and its tools ("..\..\x.jpg" would land outside the
// folder an archive is extracted into), becomes "_".
std::string saved_name(std::string listed);

// The file of `folder` listed as `name` (by entry_name()), without ever making a path of the
// name itself: the entry spelt exactly so on disk if there is one, else the first one that lists
// so. The folder's names are indexed once and kept while the folder is unchanged, for a couple of
// seconds at most, so that a page fetching many such files doesn't walk a large folder for each.
std::optional<std::filesystem::path> find_entry(const std::filesystem::path& folder, const std::string& name);

}  // namespace plovarin
