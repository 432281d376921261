#include "core/platform/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace plovarin::platform {

bool bring_window_forward(const std::string& title) {
    const std::wstring wide = std::filesystem::path(std::u8string(title.begin(), title.end())).wstring();
    // Called before this copy shows a window of its own: the one found is the other copy's.
    const HWND found = FindWindowW(nullptr, wide.c_str());
    if (!found) return false;
    if (IsIconic(found)) ShowWindow(found, SW_RESTORE);
    // The copy the user just started may hand the foreground over, having it itself.
    SetForegroundWindow(found);
    return true;
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

InstanceLock::InstanceLock(const std::string& name) {
    // "Local\": one per session, so one per signed-in user.
    const std::wstring wide = L"Local\\" + std::filesystem::path(std::u8string(name.begin(), name.end())).wstring();
    const HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD err = GetLastError();
    if (h && err == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return;
    }
    // Access denied: another copy made it with rights we don't have (run as administrator).
    if (!h && err == ERROR_ACCESS_DENIED) return;
    // Any other failure of the lock itself must not keep the program from starting.
    held_ = true;
    handle_ = h ? reinterpret_cast<std::intptr_t>(h) : -1;
}

InstanceLock::~InstanceLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void end_process(int code) {
    std::fflush(nullptr);
    // Not ExitProcess: it runs every DLL's detach code with the other threads killed wherever
    // they were, and one that held a lock (the loader's, the heap's, Qt's) leaves it waiting
    // forever.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    _exit(code);
}

void tune_allocator() {}

}  // namespace plovarin::platform
