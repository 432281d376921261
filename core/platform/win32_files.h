#pragma once

// What the Windows file calls share: error codes, descriptors of handles, opening with every
// sharing flag, patient moves. Windows only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <system_error>

namespace plovarin::platform::win32 {

// The Windows errors the callers tell apart, as the portable conditions they test for.
std::error_code windows_error(DWORD err);

// A C runtime descriptor for `h` (libmicrohttpd and our own reads and writes take those);
// the handle is closed on failure.
int descriptor_of(HANDLE h, int flags, std::error_code& ec);

// Opens `p` as a C runtime descriptor with every sharing flag, FILE_SHARE_DELETE included: the
// user may delete or rename a file in Explorer while the phone fetches it, and a slice sent
// again may take a temporary file over while an older request still holds it.
int open_shared(const std::filesystem::path& p, DWORD access, DWORD disposition, DWORD attributes, int flags,
                std::error_code& ec);

// MoveFileExW, tried again for a short while when another program briefly holds the file.
bool move_file(const std::filesystem::path& from_path, const std::filesystem::path& to_path, DWORD flags, DWORD& err);

}  // namespace plovarin::platform::win32
