#pragma once

// What a file is: its kind, size, identity and times.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace plovarin::platform {

// What an open file is, taken from the descriptor itself so it can't change between the look
// and the use.
struct FileInfo {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;     // seconds since the Unix epoch
    std::int64_t mtime_ns = 0;  // the same, in nanoseconds, to the precision the file system keeps
    // Which file this is (the device or volume, and the inode or file index) and when its data or
    // attributes last changed (the status change time; NTFS's ChangeTime). Unlike the
    // modification time, no one can set the change time back: a file rewritten in place with
    // its size and modification time restored (cp -p, rsync) still differs here. 0 when the
    // system doesn't tell.
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::int64_t change_ns = 0;
};
std::optional<FileInfo> file_info(int fd, std::error_code& ec);
// The same of the file at `p` (links followed), without opening it for reading: for a listing,
// one status call per file. On Windows a handle with no access but to the attributes is opened
// and shares everything, so it neither waits on nor locks out anyone else; where even that is
// refused, the size and modification time are read from the name alone (identity and change
// time 0).
std::optional<FileInfo> file_info_at(const std::filesystem::path& p, std::error_code& ec);

// Sets the file's modification time, to the precision the file system keeps (100 ns on NTFS;
// the C runtime of a MinGW build would keep whole seconds only).
bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec);

// The modification time of a file or folder, to the precision the file system keeps (the C
// runtime of a MinGW build reads whole seconds only, so a file added to a folder within the
// second would go unseen).
std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& p);

}  // namespace plovarin::platform
