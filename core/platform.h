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

// The Desktop the user sees: on Windows the shell's own (FOLDERID_Desktop), which OneDrive's
// backup or a company policy may have moved out of the profile folder; elsewhere the folder
// "Desktop" of the home folder. Falls back to home_dir()/Desktop when the shell names none.
std::filesystem::path desktop_dir();

// Brings the window of another running copy of the program, found by its exact title, to the
// front (restored if it was minimised); to be called before this copy shows a window of that
// title. False when there is none, or elsewhere than on Windows, where the system has no such
// call to offer.
bool bring_window_forward(const std::string& title);

// Local broken-down time, thread-safe.
std::tm local_time(std::time_t t);

// Connects an IPv4 UDP socket to `ipv4`:`port` (which sends nothing) and returns the local
// address the system chose for it, as dotted text; nothing on any failure.
std::optional<std::string> udp_local_address(const char* ipv4, std::uint16_t port);

// The path as the system's file calls below are given it. On Windows, a path too long for the
// classic limit of 260 characters (248 for a folder) goes in its extended form, "\\?\C:\..."
// or "\\?\UNC\server\share\...", which has no such limit whatever the system's settings; as
// that form takes every character literally, the path is first made absolute the way the system
// would ("/" to "\", "." and ".." resolved). Shorter paths, and everything elsewhere, are given
// unchanged.
std::filesystem::path os_path(const std::filesystem::path& p);

// Removes `p` if it is a regular file. A folder or a link under that name is left alone, and the
// call fails with std::errc::operation_not_permitted.
bool remove_regular_file(const std::filesystem::path& p, std::error_code& ec);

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
    std::int64_t mtime = 0;     // seconds since the Unix epoch
    std::int64_t mtime_ns = 0;  // the same, in nanoseconds, to the precision the file system keeps
    // Which file this is (the device or volume, and the inode or file index) and when its data or
    // attributes last changed (the status change time; NTFS's ChangeTime). Unlike the
    // modification time, no one can set the change time back: a file rewritten in place with
    // its size and modification time restored (cp -p, rsync) still differs here. 0 when the
    // system doesn't tell.
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::int64_t change_ns = 0;
};
std::optional<FileInfo> file_info(int fd, std::error_code& ec);
// The same of the file at `p` (links followed), without opening it for reading: for a listing,
// one status call per file. On Windows a handle with no access but to the attributes is opened
// and shares everything, so it neither waits on nor locks out anyone else; where even that is
// refused, the size and modification time are read from the name alone (identity and change
// time 0).
std::optional<FileInfo> file_info_at(const std::filesystem::path& p, std::error_code& ec);

// Ends the process at once with `code`: no destructor, no exit handler, no thread waited for (a
// thread stuck in a system call or in a library's code can't keep the process alive, nor crash
// it on the way out). The C streams are flushed first.
[[noreturn]] void end_process(int code);

// Keeps glibc's allocator from mapping and unmapping a fresh region for every buffer of a few
// hundred KiB (zlib's state per archive entry), which made archives of many small files crawl.
// Does nothing elsewhere.
void tune_allocator();

// Sets the file's modification time, to the precision the file system keeps (100 ns on NTFS;
// the C runtime of a MinGW build would keep whole seconds only).
bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec);

// The modification time of a file or folder, to the precision the file system keeps (the C
// runtime of a MinGW build reads whole seconds only, so a file added to a folder within the
// second would go unseen).
std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& p);

// Moves `from` to `to` unless something already exists at `to`; then fails with
// std::errc::file_exists and leaves both alone. Never replaces a file. On Windows the moved
// file is no longer hidden, and a move refused because another program (an antivirus, a sync
// client) briefly holds the file is tried again for a short while.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Like create_new_file, for a file the user should not see while it is being written: hidden on
// Windows (a leading dot in its name hides it elsewhere).
int create_new_hidden_file(const std::filesystem::path& p, std::error_code& ec);

// Puts `from` in the place of `to` in one step, replacing `to` if it exists: a reader finds the
// old file or the new one, never a mix. Same retry on Windows as rename_no_replace.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// True when a new file can be made in `folder` (tried for real, then removed): permission bits
// and Windows' access lists both have their say.
bool folder_accepts_new_files(const std::filesystem::path& folder);

// What a TCP socket of the program's own met when it tried, just now, to listen on
// `ipv4`:`port` with the server's own options (the address reused on Linux, so a connection
// closing down doesn't count; taken exclusively on Windows). The socket is closed at once.
// Tells why the server could not listen when its library doesn't say.
struct ListenTrial {
    bool listened = false;
    bool address_in_use = false;  // another socket holds this address and port
    std::string error;            // the system's text when it could not listen
};
ListenTrial try_tcp_listen(const std::string& ipv4, std::uint16_t port);

// Where the user's own program settings live: %APPDATA% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere. Empty when the system names none.
std::filesystem::path user_settings_root();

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
