/*
 * Keeps the session entry as a string value under the current user's Run key, with the program's
 * quoted path and the argument as its data. Names and commands come in as UTF-8 and are widened
 * for the registry calls, and what is read goes back to UTF-8, so it can be compared with
 * autostart_command_for. Each call opens and closes the key for itself; no handle or state is kept
 * between calls.
 */
#include "core/platform/autostart.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <system_error>

#include "core/error_text.h"
#include "core/paths.h"

namespace plovarin::platform {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Borrows the path conversion for any text: the value's name and the whole command line go through
// it too.
std::wstring wide(const std::string& utf8) { return path_from_utf8(utf8).wstring(); }

// Registry functions return their error directly, so the status is passed in rather than read from
// GetLastError.
std::string failure(LSTATUS status) {
    return error_text(std::error_code(static_cast<int>(status), std::system_category()));
}

}  // namespace

std::string autostart_command_for(const std::filesystem::path& program) {
    return "\"" + path_to_utf8(program) + "\" " + AUTOSTART_ARGUMENT;
}

std::optional<std::string> autostart_command(const std::string& name) {
    const std::wstring value = wide(name);
    for (;;) {
        // Asked twice: first for the size alone, then for the data. The value may grow between the
        // two, in which case the loop starts again with a fresh size.
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        // The size is in bytes: 20 bytes make 10 characters, plus one to spare.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LSTATUS status =
            RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &size);
        if (status == ERROR_MORE_DATA) continue;  // rewritten in between
        if (status != ERROR_SUCCESS) return std::nullopt;
        // The buffer is longer than the text, so it is cut at the first null character.
        data.resize(std::wcslen(data.c_str()));
        return path_to_utf8(std::filesystem::path(data));
    }
}

std::optional<std::string> set_autostart(const std::string& name, const std::filesystem::path& program) {
    HKEY key = nullptr;
    // Opens the key, or makes it when the user has none yet.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return failure(status);
    const std::wstring command = wide(autostart_command_for(program));
    // The size counts bytes and includes the ending null: a command of 10 characters is stored as
    // 22 bytes.
    status = RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return failure(status);
    return std::nullopt;
}

std::optional<std::string> remove_autostart(const std::string& name) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
    // Without the key there can be no entry, which is the state asked for.
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) return failure(status);
    status = RegDeleteValueW(key, wide(name).c_str());
    RegCloseKey(key);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return failure(status);
    return std::nullopt;
}

}  // namespace plovarin::platform
