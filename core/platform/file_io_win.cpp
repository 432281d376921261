/*
 * Gives the descriptor calls on top of the C runtime, with opening mostly handed to open_shared so
 * that the Win32 access, creation mode and attributes can be chosen. Descriptors are opened in
 * binary mode, so offsets and sizes match the bytes on disk. Reading and writing split large
 * requests to fit the runtime's counts, and positions are 64-bit throughout. Runtime failures are
 * reported from errno in the generic category.
 */
#include "core/platform/file_io.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/platform/file_names.h"
#include "core/platform/win32_files.h"

namespace plovarin::platform {

using win32::descriptor_of;
using win32::move_file;
using win32::open_shared;
using win32::windows_error;

int open_for_reading(const std::filesystem::path& p, std::error_code& ec) {
    // The phone keeps reading what it opened, whatever Explorer does to the name meanwhile.
    return open_shared(p, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                       _O_RDONLY | _O_BINARY, ec);
}

int create_new_hidden_file(const std::filesystem::path& p, std::error_code& ec) {
    // The leading dot of a temporary name hides nothing in Explorer: the attribute does.
    return open_shared(p, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, _O_WRONLY | _O_BINARY, ec);
}

int create_new_file(const std::filesystem::path& p, std::error_code& ec) {
    // _O_EXCL together with _O_CREAT makes an existing name an error. _O_BINARY keeps each "\n"
    // from being written as "\r\n", and _O_NOINHERIT keeps child processes from inheriting the
    // descriptor.
    const int fd =
        _wopen(os_path(p).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size, std::error_code& ec) {
    while (size > 0) {
        // _write takes an unsigned count but returns an int, so a piece must stay below 2 GiB.
        // With 1 GiB at most, 2.5 GiB go out as 1, 1 and 0.5.
        const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int n = _write(fd, data, chunk);
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        // Advances by what was really written, which may be less than the piece; the loop sends
        // the rest. A size of 0 succeeds without any write.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool close_file(int fd, std::error_code& ec) {
    if (_close(fd) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

int open_for_writing(const std::filesystem::path& p, std::error_code& ec) {
    return open_shared(p, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_WRONLY | _O_BINARY, ec);
}

bool truncate_file(int fd, std::uint64_t size, std::error_code& ec) {
    // _chsize_s returns its error code, so errno isn't consulted here. A size beyond the end
    // extends the file with zeros.
    const errno_t err = _chsize_s(fd, static_cast<__int64>(size));
    if (err != 0) {
        ec.assign(err, std::generic_category());
        return false;
    }
    // Changing the size doesn't move the position, so it is set apart.
    if (_lseeki64(fd, static_cast<__int64>(size), SEEK_SET) < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

bool flush_file(int fd, std::error_code& ec) {
    // _commit is FlushFileBuffers on the descriptor's handle.
    if (_commit(fd) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

std::ptrdiff_t read_some(int fd, char* buf, std::size_t size, std::error_code& ec) {
    // At most 1 GiB per call, so a result shorter than `size` doesn't mean the end of the file;
    // only 0 does.
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = _read(fd, buf, chunk);
    if (n < 0) ec.assign(errno, std::generic_category());
    return n;
}

bool seek_to(int fd, std::uint64_t offset, std::error_code& ec) {
    // The plain _lseek takes a long, which has 32 bits on Windows and couldn't reach past 2 GiB.
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace plovarin::platform
