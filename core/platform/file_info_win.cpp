/*
 * Reads and sets file times and identity through Win32 handles, with simpler sources behind them
 * when a handle tells nothing. file_info starts from the C runtime's status and refines it through
 * add_handle_info; file_info_at starts from a handle and falls back to the attributes found by
 * name. Times travel as 100 ns ticks from 1601 and are moved to the Unix epoch on the way in, and
 * back again when a time is set.
 */
#include "core/platform/file_info.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/platform/file_names.h"

namespace plovarin::platform {

namespace {

// FILETIME and the LARGE_INTEGER times count 100 ns ticks from 1601-01-01.
std::int64_t unix_ns_of_ticks(std::int64_t since_1601) { return (since_1601 - 116444736000000000LL) * 100; }

// The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 is
// undefined.
std::int64_t unix_ns_of(const FILETIME& t) {
    return unix_ns_of_ticks(
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

// Whole seconds of a time in nanoseconds, rounded down as time_t counts them.
std::int64_t seconds_of_ns(std::int64_t ns) { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }

// What the handle tells beyond the C runtime: the modification time to 100 ns, the volume and
// file index, and the change time. False when it tells nothing.
bool add_handle_info(HANDLE h, FileInfo& info) {
    BY_HANDLE_FILE_INFORMATION by_handle{};
    // Nothing in `info` has been touched yet, so the caller's own values stand on failure.
    if (!GetFileInformationByHandle(h, &by_handle)) return false;
    info.mtime_ns = unix_ns_of(by_handle.ftLastWriteTime);
    info.device = by_handle.dwVolumeSerialNumber;
    info.file_id = (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    FILE_BASIC_INFO basic{};
    // A change time of zero means there is none to report. It stays 0 instead of being converted
    // into a date in 1601.
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart != 0)
        info.change_ns = unix_ns_of_ticks(basic.ChangeTime.QuadPart);
    return true;
}

}  // namespace

std::optional<FileInfo> file_info(int fd, std::error_code& ec) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    FileInfo info;
    info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    // Whole seconds for now: this is what remains if the handle tells nothing more.
    info.mtime_ns = info.mtime * 1000000000;
    // Pipes, devices and folders stop here, with identity and change time left at 0.
    if (!info.regular) return info;
    // The C runtime knows whole seconds and no file index: the handle itself tells the rest.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // A failure here isn't reported: the size and the time in seconds are already known, and the
    // identity stays 0.
    if (h != INVALID_HANDLE_VALUE) add_handle_info(h, info);
    return info;
}

std::optional<FileInfo> file_info_at(const std::filesystem::path& p, std::error_code& ec) {
    const std::filesystem::path os = os_path(p);
    // Attributes only: such a handle is not subject to the sharing modes of those who hold the
    // file, and it shares everything with those who come after.
    const HANDLE h =
        CreateFileW(os.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION by_handle{};
        const bool known = GetFileInformationByHandle(h, &by_handle) != 0;
        FileInfo info;
        if (known) {
            // Being no folder isn't enough: the handle must also belong to a disk file, which
            // rules out devices and pipes.
            info.regular =
                (by_handle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(h) == FILE_TYPE_DISK;
            // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
            info.size = (static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
            add_handle_info(h, info);
            // Derived from the nanoseconds so that both fields tell the same time. Rounding goes
            // down before 1970 as well: -1500000000 ns is -2 s.
            info.mtime = seconds_of_ns(info.mtime_ns);
        } else {
            // Read before CloseHandle, which may change the last error.
            ec.assign(static_cast<int>(GetLastError()), std::system_category());
        }
        CloseHandle(h);
        if (known) return info;
    }
    // Reached when the handle couldn't be opened or couldn't be queried: the name alone gives
    // attributes, size and times.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(os.c_str(), GetFileExInfoStandard, &data)) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        return std::nullopt;
    }
    // The query on the handle may have left its error here, though this second way succeeded.
    ec.clear();
    FileInfo info;
    // Asked by name, the attributes are those of a link itself and not of its target, so a reparse
    // point doesn't count as a regular file.
    info.regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.mtime_ns = unix_ns_of(data.ftLastWriteTime);
    info.mtime = seconds_of_ns(info.mtime_ns);
    return info;
}

std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(os_path(p).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // FILETIME counts 100 ns ticks from 1601-01-01.
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const std::int64_t since_1601 =
        (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // The epoch is moved before the unit is changed. On a clock counting nanoseconds, a
    // present-day count from 1601, about 1.3e17 ticks, would overflow 64 bits once multiplied by
    // 100.
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ticks(since_1601 - 116444736000000000LL))};
}

bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec) {
    // FILETIME counts 100 ns ticks from 1601-01-01.
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // floor rounds down on both sides of 1970, where a cast would round towards zero: -150 ns
    // becomes -2 ticks, not -1.
    const std::int64_t since_1601 = std::chrono::floor<ticks>(t.time_since_epoch()).count() + 116444736000000000LL;
    // A time before 1601 can't be told in a FILETIME; split into unsigned halves it would turn
    // into a date far in the future.
    if (since_1601 < 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    FILETIME mtime{static_cast<DWORD>(since_1601 & 0xFFFFFFFF), static_cast<DWORD>(since_1601 >> 32)};
    // Asks only for the right to write attributes and shares everything, so programs holding the
    // file open needn't let go of it. The backup flag is what lets CreateFileW open a folder too.
    const HANDLE h =
        CreateFileW(os_path(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        return false;
    }
    // The null pointers leave the creation and access times as they are.
    const bool ok = SetFileTime(h, nullptr, nullptr, &mtime) != 0;
    if (!ok) ec.assign(static_cast<int>(GetLastError()), std::system_category());
    CloseHandle(h);
    return ok;
}

}  // namespace plovarin::platform
