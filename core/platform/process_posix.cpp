#include "core/platform/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/platform/folders.h"

namespace plovarin::platform {

bool bring_window_forward(const std::string&) { return false; }

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

InstanceLock::InstanceLock(const std::string& name) {
    std::filesystem::path dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') dir = runtime;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
        dir = home_dir() / ".cache";
        std::filesystem::create_directories(dir, ec);
    }
    file_ = dir / (name + ".lock");
    for (;;) {
        const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A lock that can't be made must not keep the program from starting.
            held_ = true;
            file_.clear();
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return;
        }
        // The holder before us removes the file as it lets go: a lock on a file no longer
        // under that name guards nothing, so take it again on the current one.
        struct stat opened {
        }, named{};
        if (::fstat(fd, &opened) == 0 && ::stat(file_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            held_ = true;
            handle_ = fd;
            return;
        }
        ::close(fd);
    }
}

InstanceLock::~InstanceLock() {
    if (handle_ < 0) return;
    // Removed while still locked, so no one can lock this file after we let go of it.
    ::unlink(file_.c_str());
    ::close(static_cast<int>(handle_));
}

void end_process(int code) {
    std::fflush(nullptr);
    _exit(code);
}

void tune_allocator() {
#if defined(__GLIBC__)
    // Buffers up to 4 MiB come from the heap, and freed heap is kept up to 64 MiB.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace plovarin::platform
