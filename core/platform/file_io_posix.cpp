#include "core/platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plovarin::platform {

int open_for_reading(const std::filesystem::path& p, std::error_code& ec) {
    // Non-blocking, so a FIFO put where a file was doesn't hold the thread until a writer comes;
    // the caller then sees from the descriptor that it isn't a regular file. Reads of a regular
    // file are the same either way, but the flag is cleared for whoever reads it next.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return fd;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int create_new_file(const std::filesystem::path& p, std::error_code& ec) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

int create_new_hidden_file(const std::filesystem::path& p, std::error_code& ec) { return create_new_file(p, ec); }

bool write_all(int fd, const char* data, std::size_t size, std::error_code& ec) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec.assign(errno, std::generic_category());
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool close_file(int fd, std::error_code& ec) {
    if (::close(fd) != 0 && errno != EINTR) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

int open_for_writing(const std::filesystem::path& p, std::error_code& ec) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

bool truncate_file(int fd, std::uint64_t size, std::error_code& ec) {
    // Only when it changes anything: on ext4 a truncation marks the file for a flush when it is
    // closed, which a file appended to by many requests would pay again and again.
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
    if ((!same && ::ftruncate(fd, static_cast<off_t>(size)) != 0) ||
        ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

bool flush_file(int fd, std::error_code& ec) {
    // fdatasync: the data and the size, not the times, which only cost another write.
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

std::ptrdiff_t read_some(int fd, char* buf, std::size_t size, std::error_code& ec) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        ec.assign(errno, std::generic_category());
        return -1;
    }
}

bool seek_to(int fd, std::uint64_t offset, std::error_code& ec) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace plovarin::platform
