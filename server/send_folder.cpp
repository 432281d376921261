/*
 * Classifies names by extension and turns a requested name into the path of a real folder entry.
 * find_entry asks index_of for a map of the folder's names, which walks the folder through
 * open_folder only when the one remembered index no longer fits. Threads share that index: the
 * mutex guards the pointer, while the index itself is const once published, so lookups run without
 * the lock.
 */
#include "server/send_folder.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/ascii_text.h"
#include "core/paths.h"
#include "core/platform.h"
#include "server/filename.h"

namespace plovarin {

namespace fs = std::filesystem;

// The views returned point at literals, so they outlive `name`. An extension of ".JPG" is lowered
// to ".jpg" and gives "image".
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
    // Tested before `ec`, since status() may set an error for a missing path too; the other order
    // would report it as FAILED.
    if (st.type() == fs::file_type::not_found) return FolderWalk::MISSING;
    if (ec) return FolderWalk::FAILED;
    if (!fs::is_directory(st)) return FolderWalk::MISSING;
    it = fs::directory_iterator(folder, ec);
    // The folder can vanish between the status check and this opening, which still counts as
    // MISSING.
    if (ec) return ec == std::errc::no_such_file_or_directory ? FolderWalk::MISSING : FolderWalk::FAILED;
    return FolderWalk::OPEN;
}

namespace {

// One folder's names, as listed, to the entries they stand for.
struct NameIndex {
    fs::path folder;
    std::chrono::system_clock::time_point folder_mtime;
    std::chrono::steady_clock::time_point made;
    std::unordered_map<std::string, fs::path> entries;
};

// Long enough for a page that fetches a screenful of pictures; short enough that a folder whose
// time the file system doesn't keep (FAT) is seen anew soon.
constexpr auto INDEX_LIFE = std::chrono::seconds(2);

std::mutex index_mutex;
std::shared_ptr<const NameIndex> last_index;  // the folder most recently asked about

std::shared_ptr<const NameIndex> index_of(const fs::path& folder) {
    std::error_code ec;
    // Read before the walk: if the folder changes during it, the index carries the older time and
    // the next call sees the mismatch.
    const auto mtime = platform::modification_time(folder);
    if (!mtime) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    {
        // Held for the check alone, not the walk, so two threads may each build an index and the
        // later one stays. One made at 10.0 s serves until just before 12.0 s.
        std::lock_guard lock(index_mutex);
        if (last_index && last_index->folder == folder && last_index->folder_mtime == *mtime &&
            now - last_index->made < INDEX_LIFE)
            return last_index;
    }
    fs::directory_iterator it;
    if (open_folder(folder, it) != FolderWalk::OPEN) return nullptr;
    auto index = std::make_shared<NameIndex>();
    index->folder = folder;
    index->folder_mtime = *mtime;
    index->made = now;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return nullptr;
        bool exact = false;
        std::string name = path_to_utf8(it->path().filename(), exact);
        // The file spelt exactly so wins over one whose name only reads so.
        const auto [slot, added] = index->entries.try_emplace(std::move(name), it->path());
        if (!added && exact) slot->second = it->path();
    }
    std::lock_guard lock(index_mutex);
    last_index = index;
    return index;
}

}  // namespace

std::string entry_name(const fs::path& filename) { return path_to_utf8(filename); }

std::string entry_name(const fs::directory_entry& entry) { return entry_name(entry.path().filename()); }

// "a\b.jpg" becomes "a_b.jpg"; the length stays the same.
std::string saved_name(std::string listed) {
    std::replace(listed.begin(), listed.end(), '\\', '_');
    return listed;
}

std::optional<fs::path> find_entry(const fs::path& folder, const std::string& name) {
    // An entry whose name can't be given as text is listed under an empty name, which no request
    // may match.
    if (name.empty()) return std::nullopt;
    const auto index = index_of(folder);
    if (!index) return std::nullopt;
    // Bytes must match exactly, case included: "A.jpg" doesn't find "a.jpg".
    const auto it = index->entries.find(name);
    if (it == index->entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace plovarin
