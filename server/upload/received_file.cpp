/*
 * Takes a received file from a randomly named temporary to its final name without replacing an
 * existing file. create() or create_empty() makes the temporary and the caller writes to it;
 * complete() then flushes and closes it and hands it to publish(), which renames it, or copies it
 * first when the rename fails across folders. Nothing is remembered between calls: the path and
 * the descriptor carry the state. When publishing fails, the temporary stays for the caller to
 * deal with.
 */
#include "server/upload/received_file.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/paths.h"
#include "core/platform/file_info.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"
#include "core/platform/random.h"
#include "server/filename.h"

namespace plovarin {

namespace {

// Names tried after the plain one is taken: stem_stamp_2.ext ... stem_stamp_999.ext.
constexpr int MAX_NAME_SUFFIX = 999;
// Read and written at a time when a file is copied to another drive.
constexpr std::size_t COPY_BUFFER_SIZE = 1024 * 1024;

// Two digits for each byte, high half first: 0xa7 gives "a7", so 8 bytes make 16 characters.
std::string random_hex(std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::vector<std::uint8_t> buf(bytes);
    platform::secure_random(buf.data(), buf.size());
    std::string out;
    for (std::uint8_t b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The file under its stamped name in `folder`; fails with file_exists when all are taken.
std::optional<std::string> rename_stamped(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                          const std::string& client_name, std::chrono::system_clock::time_point now,
                                          std::error_code& ec) {
    // The name is sanitized before it is split, so the client's raw text never becomes part of the
    // path.
    const auto [stem, ext] = split_extension(sanitize_filename(client_name));
    const std::string stamp = format_local_time(now, "%Y%m%d_%H%M%S");
    for (int n = 1; n <= MAX_NAME_SUFFIX; ++n) {
        std::string name = stem + "_" + stamp;
        if (n > 1) {
            name += '_';
            name += std::to_string(n);
        }
        name += ext;
        ec.clear();
        if (platform::rename_no_replace(temp, folder / path_from_utf8(name), ec)) return name;
        // Only a taken name leads to the next suffix. Any other error ends the loop at once with
        // `ec` intact, which publish() reads to decide whether to try a copy.
        if (ec != std::errc::file_exists) return std::nullopt;
    }
    ec = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

// A copy of `temp` as a new hidden temporary file in `folder`, on the disk, its time kept.
std::optional<std::filesystem::path> copy_into(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                               std::error_code& ec) {
    // The source is opened before the copy is created, so an unreadable one leaves no new file
    // behind.
    const int in = platform::open_for_reading(temp, ec);
    if (in < 0) return std::nullopt;
    std::filesystem::path copy;
    const int out = received_file::create(folder, copy, ec);
    std::error_code ignored;
    if (out < 0) {
        platform::close_file(in, ignored);
        return std::nullopt;
    }
    std::vector<char> buf(COPY_BUFFER_SIZE);
    bool ok = true;
    for (;;) {
        const std::ptrdiff_t n = platform::read_some(in, buf.data(), buf.size(), ec);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!platform::write_all(out, buf.data(), static_cast<std::size_t>(n), ec)) {
            ok = false;
            break;
        }
    }
    platform::close_file(in, ignored);
    // The close comes first in the condition so that it runs even after a failed read or write. In
    // that case its own error goes to `ignored`, and `ec` keeps the one that stopped the loop.
    if (!received_file::flush_and_close(out, ok ? ec : ignored) || !ok) {
        received_file::discard(copy);
        return std::nullopt;
    }
    // Writing the copy gave it the present time, so the source's is put back; a failure here
    // doesn't fail the copy.
    if (const auto t = platform::modification_time(temp)) platform::set_modification_time(copy, *t, ignored);
    return copy;
}

}  // namespace

namespace received_file {

int create(const std::filesystem::path& folder, std::filesystem::path& temp, std::error_code& ec) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ec.clear();
        // Each attempt draws a new random name, since only a name already in use brings the loop
        // round again; any other error stops it.
        temp = folder / path_from_utf8(std::string(UPLOAD_TEMP_PREFIX) + random_hex(8) + ".part");
        const int fd = platform::create_new_hidden_file(temp, ec);
        if (fd >= 0) return fd;
        if (ec != std::errc::file_exists) break;
    }
    // An empty path tells the caller there is no file, and discard() does nothing with it.
    temp.clear();
    return -1;
}

bool create_empty(const std::filesystem::path& folder, std::filesystem::path& temp, std::error_code& ec) {
    try {
        // Failing to make the folder throws; it is turned into `ec` so callers have one way to
        // learn of errors.
        ensure_folder(folder);
    } catch (const std::filesystem::filesystem_error& e) {
        ec = e.code();
        return false;
    }
    const int fd = create(folder, temp, ec);
    if (fd < 0) return false;
    std::error_code ignored;
    platform::close_file(fd, ignored);
    return true;
}

bool flush_and_close(int fd, std::error_code& ec) {
    const bool flushed = platform::flush_file(fd, ec);
    std::error_code close_ec;
    // The close is tried even when the flush failed, but its error is reported only if the flush
    // succeeded: the first failure is the one the caller sees.
    if (!platform::close_file(fd, close_ec) && flushed) ec = close_ec;
    return flushed && !close_ec;
}

std::optional<std::string> publish(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                   const std::string& client_name,
                                   std::optional<std::chrono::system_clock::time_point> mtime,
                                   std::chrono::system_clock::time_point now, std::error_code& ec) {
    if (mtime) {
        std::error_code ignored;  // the date is a courtesy; the file is saved either way
        platform::set_modification_time(temp, *mtime, ignored);
    }
    auto name = rename_stamped(temp, folder, client_name, now, ec);
    // A copy can't help when all the stamped names are taken, nor within the temporary's own
    // folder, so these cases return with the rename's result.
    if (name || ec == std::errc::file_exists || temp.parent_path() == folder) return name;
    // Another folder that a rename can't reach (another drive): a copy there takes the name,
    // and the bytes here go only once it has.
    std::error_code copy_ec;
    const auto copy = copy_into(temp, folder, copy_ec);
    if (!copy) {
        ec = copy_ec;
        return std::nullopt;
    }
    name = rename_stamped(*copy, folder, client_name, now, ec);
    // One of the two files always goes: the original once the copy has its name, or the copy when
    // it got none, so that `temp` is still there for the caller.
    discard(name ? temp : *copy);
    return name;
}

std::optional<std::string> complete(int fd, const std::filesystem::path& temp, const std::filesystem::path& folder,
                                    const std::string& client_name,
                                    std::optional<std::chrono::system_clock::time_point> mtime,
                                    std::chrono::system_clock::time_point now, std::error_code& ec) {
    // Flushed before the rename, so the final name is not given to a file whose flush failed. `fd`
    // is closed on either path and must not be used again by the caller.
    if (!flush_and_close(fd, ec)) return std::nullopt;
    try {
        ensure_folder(folder);
    } catch (const std::filesystem::filesystem_error& e) {
        ec = e.code();
        return std::nullopt;
    }
    return publish(temp, folder, client_name, mtime, now, ec);
}

void discard(const std::filesystem::path& temp) {
    if (temp.empty()) return;
    std::error_code ignored;
    platform::remove_regular_file(temp, ignored);
}

// An empty file gives 0 and a failed lookup gives nothing, so callers must test the optional
// rather than the number.
std::optional<std::uint64_t> size_on_disk(const std::filesystem::path& temp) {
    std::error_code ec;
    const auto info = platform::file_info_at(temp, ec);
    if (!info) return std::nullopt;
    return info->size;
}

std::string log_line(const std::string& name, const std::filesystem::path& folder, bool folder_changed) {
    std::string line = "✓ Fichier reçu: " + name;
    if (folder_changed) line += " (dans " + path_to_utf8(folder) + ")";
    return line;
}

}  // namespace received_file

// Files are picked by prefix alone, which an upload under way shares: call it only when none is
// being written in `folder`. A folder that can't be opened counts as 0 removed.
int remove_upload_leftovers(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    const std::string prefix = UPLOAD_TEMP_PREFIX;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Any name at all may be there: its text never fails, and ours are plain ASCII.
        if (path_to_utf8(it->path().filename()).rfind(prefix, 0) != 0) continue;
        // A folder or a link under the same name is not ours: a link would not even be followed.
        std::error_code rec;
        // The removal has its own error code, because a failure left in `ec` would end the loop at
        // the next entry.
        if (platform::remove_regular_file(it->path(), rec)) ++removed;
    }
    return removed;
}

}  // namespace plovarin
