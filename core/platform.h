#pragma once

// The program's few OS calls, one branch per system. Everything else goes through the
// standard library (std::filesystem paths, UTF-8 text).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace plovarin::platform {

// Fills `buf` from the OS's cryptographically secure source. Throws std::system_error.
void secure_random(std::uint8_t* buf, std::size_t size);

// Folder of the running executable.
std::filesystem::path executable_dir();

// The user's home folder (the profile folder on Windows).
std::filesystem::path home_dir();

// Local broken-down time, thread-safe.
std::tm local_time(std::time_t t);

// Connects an IPv4 UDP socket to `ipv4`:`port` (which sends nothing) and returns the local
// address the system chose for it, as dotted text; nothing on any failure.
std::optional<std::string> udp_local_address(const char* ipv4, std::uint16_t port);

// File descriptors: C runtime descriptors on Windows, so libmicrohttpd can send from them.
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
// Makes the folder's entries (a file just renamed into it) durable. Nothing to do on Windows,
// where the rename itself is written through.
bool flush_folder(const std::filesystem::path& p, std::error_code& ec);
// Reads up to `size` bytes; 0 at the end of the file, -1 on a failure (retries interruptions).
std::ptrdiff_t read_some(int fd, char* buf, std::size_t size, std::error_code& ec);
// Moves the next read to `offset` bytes from the start (64-bit on every system).
bool seek_to(int fd, std::uint64_t offset, std::error_code& ec);

// What an open file is, taken from the descriptor itself so it can't change between the look
// and the use.
struct FileInfo {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the Unix epoch
};
std::optional<FileInfo> file_info(int fd, std::error_code& ec);

// Keeps glibc's allocator from mapping and unmapping a fresh region for every buffer of a few
// hundred KiB (zlib's state per archive entry), which made archives of many small files crawl.
// Does nothing elsewhere.
void tune_allocator();

// Sets the file's modification time, to the precision the file system keeps (100 ns on NTFS;
// the C runtime of a MinGW build would keep whole seconds only).
bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec);

// Moves `from` to `to` unless something already exists at `to`; then fails with
// std::errc::file_exists and leaves both alone. Never replaces a file.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

}  // namespace plovarin::platform
