#pragma once

// Files read and written through descriptors: C runtime descriptors on Windows, so
// libmicrohttpd can send from them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace plovarin::platform {

// Opening for reading never waits, whatever the path names (a FIFO, a device): check what was
// opened with file_info().
int open_for_reading(const std::filesystem::path& p, std::error_code& ec);
// Creates a new file for writing; fails if anything exists under that name.
int create_new_file(const std::filesystem::path& p, std::error_code& ec);
// Writes all of `data`, retrying short and interrupted writes.
bool write_all(int fd, const char* data, std::size_t size, std::error_code& ec);
bool close_file(int fd, std::error_code& ec);
// Opens an existing file for writing, without truncating it.
int open_for_writing(const std::filesystem::path& p, std::error_code& ec);
// Cuts the file to `size` bytes and puts the descriptor's position there: the next write
// follows the bytes kept.
bool truncate_file(int fd, std::uint64_t size, std::error_code& ec);
// Waits until the file's data is on the disk itself, not only in the system's cache, so a power
// cut just after can't leave a file that was announced as saved empty or short.
bool flush_file(int fd, std::error_code& ec);
// Like create_new_file, for a file the user should not see while it is being written: hidden on
// Windows (a leading dot in its name hides it elsewhere).
int create_new_hidden_file(const std::filesystem::path& p, std::error_code& ec);
// Reads up to `size` bytes; 0 at the end of the file, -1 on a failure (retries interruptions).
std::ptrdiff_t read_some(int fd, char* buf, std::size_t size, std::error_code& ec);
// Moves the next read to `offset` bytes from the start (64-bit on every system).
bool seek_to(int fd, std::uint64_t offset, std::error_code& ec);

}  // namespace plovarin::platform
