#include "core/platform/file_names.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/platform/random.h"
#include "core/platform/win32_files.h"

namespace plovarin::platform {

using win32::descriptor_of;
using win32::move_file;
using win32::open_shared;
using win32::windows_error;

std::filesystem::path os_path(const std::filesystem::path& p) {
    const std::wstring& w = p.native();
    // CreateDirectoryW's limit, the lowest of the classic ones: below it every call takes the
    // path as it is.
    constexpr std::size_t CLASSIC_LIMIT = MAX_PATH - 12;
    if (w.size() < CLASSIC_LIMIT) return p;
    const auto starts = [](const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; };
    if (starts(w, L"\\\\?\\") || starts(w, L"\\??\\") || starts(w, L"\\\\.\\")) return p;
    // GetFullPathNameW itself has no length limit.
    std::wstring full(w.size() + MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {  // too small: n is the room needed, terminator included
        full.assign(n, L'\0');
        n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size()) return p;
    full.resize(n);
    if (starts(full, L"\\\\?\\") || starts(full, L"\\\\.\\")) return full;  // a device
    if (starts(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return p;
}

bool remove_regular_file(const std::filesystem::path& p, std::error_code& ec) {
    const std::filesystem::path os = os_path(p);
    const DWORD attrs = GetFileAttributesW(os.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        ec = windows_error(GetLastError());
        return false;
    }
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    if (DeleteFileW(os.c_str())) return true;
    ec = windows_error(GetLastError());
    return false;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    DWORD err = 0;
    if (move_file(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, err)) return true;
    ec = windows_error(err);
    return false;
}

bool folder_accepts_new_files(const std::filesystem::path& folder) {
    const std::filesystem::path probe = os_path(folder / (".plovarin-write-test-" + random_suffix()));
    const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

bool flush_folder(const std::filesystem::path&, std::error_code&) { return true; }

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    // A file written hidden is shown once it has its final name. The attribute is taken off
    // first: a published file must never stay hidden, and a failed move leaves only a
    // temporary file that its writer removes.
    const std::filesystem::path os_from = os_path(from);
    if (const DWORD attrs = GetFileAttributesW(os_from.c_str());
        attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN)) {
        const DWORD shown = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
        SetFileAttributesW(os_from.c_str(), shown ? shown : FILE_ATTRIBUTE_NORMAL);
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS.
    DWORD err = 0;
    if (move_file(from, to, MOVEFILE_WRITE_THROUGH, err)) return true;
    ec = windows_error(err);
    return false;
}

}  // namespace plovarin::platform
