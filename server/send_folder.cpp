#include "server/send_folder.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/paths.h"
#include "core/platform.h"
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

namespace {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

#ifndef _WIN32
// Length of the well-formed UTF-8 sequence at `i` (no overlong form, no surrogate, nothing past
// U+10FFFF), or 0. Windows names are UTF-16 and never need it.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
    }
    return len;
}
#endif

// The name as listed, and whether it is the name on disk unchanged.
std::string listed_name(const fs::path& filename, bool& exact) {
    std::string out;
    exact = true;
#ifdef _WIN32
    const std::wstring& w = filename.native();
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char32_t u = w[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(w[++i]) - 0xDC00));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
            exact = false;
        } else {
            append_utf8(out, u);
        }
    }
#else
    const std::string& raw = filename.native();
    for (std::size_t i = 0; i < raw.size();) {
        if (const std::size_t n = utf8_sequence(raw, i)) {
            out.append(raw, i, n);
            i += n;
        } else {
            append_utf8(out, static_cast<unsigned char>(raw[i++]));
            exact = false;
        }
    }
#endif
    return out;
}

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
    const auto mtime = platform::modification_time(folder);
    if (!mtime) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    {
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
        std::string name = listed_name(it->path().filename(), exact);
        // The file spelt exactly so wins over one whose name only reads so.
        const auto [slot, added] = index->entries.try_emplace(std::move(name), it->path());
        if (!added && exact) slot->second = it->path();
    }
    std::lock_guard lock(index_mutex);
    last_index = index;
    return index;
}

}  // namespace

std::string entry_name(const fs::path& filename) {
    bool exact = false;
    return listed_name(filename, exact);
}

std::string entry_name(const fs::directory_entry& entry) { return entry_name(entry.path().filename()); }

std::string saved_name(std::string listed) {
    std::replace(listed.begin(), listed.end(), '\\', '_');
    return listed;
}

std::optional<fs::path> find_entry(const fs::path& folder, const std::string& name) {
    if (name.empty()) return std::nullopt;
    const auto index = index_of(folder);
    if (!index) return std::nullopt;
    const auto it = index->entries.find(name);
    if (it == index->entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace plovarin
