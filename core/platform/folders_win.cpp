/*
 * Asks Windows for the program's own path and the user's folders. The executable's path and the
 * Desktop come from system calls, the home and settings folders from environment variables, and
 * the Desktop falls back on the home folder when the shell gives no path.
 */
#include "core/platform/folders.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

namespace plovarin::platform {

std::filesystem::path executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
        // A result that fills the buffer means the path was cut short: with room for 260
        // characters, a path of 300 returns 260, the buffer doubles to 520 and the next call
        // returns 300.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

std::filesystem::path home_dir() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return profile;
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* rest = _wgetenv(L"HOMEPATH");
    if (drive && rest) return std::filesystem::path(std::wstring(drive) + rest);
    return std::filesystem::current_path();
}

std::filesystem::path desktop_dir() {
    // FOLDERID_Desktop, spelled out here so no GUID library is needed.
    static const GUID desktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
    PWSTR found = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(desktop, KF_FLAG_DEFAULT, nullptr, &found)) && found && *found) out = found;
    // Called whether or not the shell call succeeded, as its contract asks; a null pointer is
    // accepted.
    CoTaskMemFree(found);
    if (out.empty()) out = home_dir() / "Desktop";
    return out;
}

std::filesystem::path user_settings_root() {
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) return appdata;
    return {};
}

}  // namespace plovarin::platform
