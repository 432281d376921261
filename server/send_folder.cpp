#include "server/send_folder.h"

#include <algorithm>

#include "core/paths.h"
#include "server/filename.h"

namespace plovarin {

namespace fs = std::filesystem;

std::string_view media_kind(std::string_view name) {
    const std::string ext = ascii_lower(split_extension(name).second);
    if (ext.empty()) return {};
    if (std::find(IMAGE_EXT.begin(), IMAGE_EXT.end(), ext) != IMAGE_EXT.end()) return "image";
    if (std::find(VIDEO_EXT.begin(), VIDEO_EXT.end(), ext) != VIDEO_EXT.end()) return "video";
    return {};
}

std::string content_type_for(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".png", "image/png"},        {".gif", "image/gif"},
        {".webp", "image/webp"},      {".bmp", "image/bmp"},
        {".mp4", "video/mp4"},        {".m4v", "video/x-m4v"},
        {".mov", "video/quicktime"},  {".webm", "video/webm"},
        {".mkv", "video/x-matroska"}, {".3gp", "video/3gpp"},
        {".avi", "video/x-msvideo"},  {".txt", "text/plain; charset=utf-8"},
    };
    const std::string ext = ascii_lower(split_extension(name).second);
    for (const auto& [e, type] : TYPES)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

FolderWalk open_folder(const fs::path& folder, fs::directory_iterator& it) {
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (st.type() == fs::file_type::not_found) return FolderWalk::MISSING;
    if (ec) return FolderWalk::FAILED;
    if (!fs::is_directory(st)) return FolderWalk::MISSING;
    it = fs::directory_iterator(folder, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? FolderWalk::MISSING : FolderWalk::FAILED;
    return FolderWalk::OPEN;
}

std::string entry_name(const fs::directory_entry& entry) {
    try {
        return path_to_utf8(entry.path().filename());
    } catch (...) {
        // A name Windows holds as broken UTF-16: it can be neither listed nor asked for.
        return {};
    }
}

}  // namespace plovarin
