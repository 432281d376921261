#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace plovarin {

// Received files are written under this prefix in the reception folder until they are complete;
// they are hidden meanwhile from a file manager's default view (by the leading dot on Linux, by
// the hidden attribute on Windows, where a dot hides nothing).
inline constexpr const char* UPLOAD_TEMP_PREFIX = ".plovarin-upload-";

// The life of one received file on the disk, the same for a file sent in one request or in
// slices: a hidden temporary file under a random name of our own, its bytes flushed to the
// disk, then its stamped name, never over an existing file.
namespace received_file {

// Makes a new hidden temporary file in `folder` (which must exist) and opens it for writing;
// `temp` gets its path. Returns the descriptor, or -1 with `ec` set.
int create(const std::filesystem::path& folder, std::filesystem::path& temp, std::error_code& ec);

// The same, made empty and closed, in `folder` made first if it is missing (a file sent in
// slices opens it again for each slice).
bool create_empty(const std::filesystem::path& folder, std::filesystem::path& temp, std::error_code& ec);

// Flushes the bytes written through `fd` to the disk and closes it, whatever happens.
bool flush_and_close(int fd, std::error_code& ec);

// Gives the complete file `temp` its name in `folder`: stem_YYYYmmdd_HHMMSS.ext from the
// client's name and `now` (local time), then _2 ... _999 when that is taken. `folder` may be
// another one than the temporary file's (the reception folder changed meanwhile): the file is
// moved there, copied then removed when the two are on different drives. `mtime`, when given,
// becomes the file's modification time. Returns the name given, or nothing with `ec` set and
// `temp` left where it was.
std::optional<std::string> publish(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                   const std::string& client_name,
                                   std::optional<std::chrono::system_clock::time_point> mtime,
                                   std::chrono::system_clock::time_point now, std::error_code& ec);

// The last byte was written through `fd`: flushes and closes it, then publishes `temp` in
// `folder` (made again if it went) as publish() does.
std::optional<std::string> complete(int fd, const std::filesystem::path& temp, const std::filesystem::path& folder,
                                    const std::string& client_name,
                                    std::optional<std::chrono::system_clock::time_point> mtime,
                                    std::chrono::system_clock::time_point now, std::error_code& ec);

// Removes a temporary file of ours, if it is still there.
void discard(const std::filesystem::path& temp);

// The bytes `temp` holds now, or nothing when it is gone (or its folder is).
std::optional<std::uint64_t> size_on_disk(const std::filesystem::path& temp);

// The log's line for a file saved as `name`; it names the folder when that is not the one the
// upload began in (the reception folder was changed meanwhile).
std::string log_line(const std::string& name, const std::filesystem::path& folder, bool folder_changed);

}  // namespace received_file

// Removes the temporary files an upload left in `folder` when the program was killed or the
// machine stopped mid-transfer: only regular files under our own prefix, nothing else. Returns
// how many were removed; failures are skipped.
int remove_upload_leftovers(const std::filesystem::path& folder);

}  // namespace plovarin
