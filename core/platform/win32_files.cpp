#include "core/platform/win32_files.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

#include "core/platform/file_names.h"

namespace plovarin::platform::win32 {

std::error_code windows_error(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_ACCESS_DENIED:
            return std::make_error_code(std::errc::permission_denied);
        default:
            return std::error_code(static_cast<int>(err), std::system_category());
    }
}

int descriptor_of(HANDLE h, int flags, std::error_code& ec) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        CloseHandle(h);
    }
    return fd;
}

int open_shared(const std::filesystem::path& p, DWORD access, DWORD disposition, DWORD attributes, int flags,
                std::error_code& ec) {
    const HANDLE h = CreateFileW(os_path(p).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = windows_error(GetLastError());
        return -1;
    }
    return descriptor_of(h, flags, ec);
}

// An antivirus or a sync client opens a file that was just written, for a moment, without
// letting anyone move it: the move fails with a sharing violation or access denied. Such a
// hold lasts a fraction of a second; about two seconds of patience outlasts it, and a
// lasting refusal is still reported.
bool move_file(const std::filesystem::path& from_path, const std::filesystem::path& to_path, DWORD flags, DWORD& err) {
    const std::filesystem::path from = os_path(from_path), to = os_path(to_path);
    constexpr DWORD PAUSES_MS[] = {10, 20, 40, 80, 150, 250, 400, 500, 500};
    for (std::size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
        err = GetLastError();
        const bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
        // Access denied also answers a move onto a folder's name, which no wait will change:
        // without replacing, that is a name already taken.
        if (const DWORD target = GetFileAttributesW(to.c_str());
            err == ERROR_ACCESS_DENIED && target != INVALID_FILE_ATTRIBUTES) {
            if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
                err = ERROR_ALREADY_EXISTS;
                return false;
            }
            if (target & FILE_ATTRIBUTE_DIRECTORY) return false;
        }
        if (!held || attempt == std::size(PAUSES_MS)) return false;
        Sleep(PAUSES_MS[attempt]);
    }
}

}  // namespace plovarin::platform::win32
