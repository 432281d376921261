#pragma once

// The running program among others: one copy per user, its window brought forward, local
// time, the allocator.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace plovarin::platform {

// Brings the window of another running copy of the program, found by its exact title, to the
// front (restored if it was minimised); to be called before this copy shows a window of that
// title. False when there is none, or elsewhere than on Windows, where the system has no such
// call to offer.
bool bring_window_forward(const std::string& title);

// Local broken-down time, thread-safe.
std::tm local_time(std::time_t t);

// Ends the process at once with `code`: no destructor, no exit handler, no thread waited for (a
// thread stuck in a system call or in a library's code can't keep the process alive, nor crash
// it on the way out). The C streams are flushed first.
[[noreturn]] void end_process(int code);

// Keeps glibc's allocator from mapping and unmapping a fresh region for every buffer of a few
// hundred KiB (zlib's state per archive entry), which made archives of many small files crawl.
// Does nothing elsewhere.
void tune_allocator();

// One running copy of the program per user. Held from construction until destruction; held()
// is false when another holder of `name` already runs. A named mutex on Windows (in the
// session's namespace), a locked file in the user's runtime folder elsewhere; either way the
// system drops it when the process ends, however it ends.
class InstanceLock {
public:
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
    std::intptr_t handle_ = -1;  // a HANDLE on Windows, a descriptor elsewhere
    std::filesystem::path file_;
};

}  // namespace plovarin::platform
