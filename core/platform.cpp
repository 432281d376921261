#include "core/platform.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <cstdlib>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

#include <cstring>
#include <vector>

namespace plovarin::platform {

#ifdef _WIN32

void secure_random(std::uint8_t* buf, std::size_t size) {
    const NTSTATUS st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) throw std::system_error(static_cast<int>(st), std::system_category(), "BCryptGenRandom");
}

std::filesystem::path executable_dir() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
        buf.resize(buf.size() * 2);
    }
}

std::filesystem::path home_dir() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return profile;
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* rest = _wgetenv(L"HOMEPATH");
    if (drive && rest) return std::filesystem::path(std::wstring(drive) + rest);
    return std::filesystem::current_path();
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::optional<std::string> udp_local_address(const char* ipv4, std::uint16_t port) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::nullopt;
    std::optional<std::string> result;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (inet_pton(AF_INET, ipv4, &to.sin_addr) == 1 &&
            connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            sockaddr_in self{};
            int len = sizeof self;
            char text[INET_ADDRSTRLEN] = {};
            if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
                inet_ntop(AF_INET, &self.sin_addr, text, sizeof text))
                result = text;
        }
        closesocket(s);
    }
    WSACleanup();
    return result;
}

int open_for_reading(const std::filesystem::path& p, std::error_code& ec) {
    const int fd = _wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

int create_new_file(const std::filesystem::path& p, std::error_code& ec) {
    const int fd = _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size, std::error_code& ec) {
    while (size > 0) {
        const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int n = _write(fd, data, chunk);
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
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
    const int fd = _wopen(p.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) ec.assign(errno, std::generic_category());
    return fd;
}

bool truncate_file(int fd, std::uint64_t size, std::error_code& ec) {
    const errno_t err = _chsize_s(fd, static_cast<__int64>(size));
    if (err != 0) {
        ec.assign(err, std::generic_category());
        return false;
    }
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

bool flush_folder(const std::filesystem::path&, std::error_code&) { return true; }

std::ptrdiff_t read_some(int fd, char* buf, std::size_t size, std::error_code& ec) {
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = _read(fd, buf, chunk);
    if (n < 0) ec.assign(errno, std::generic_category());
    return n;
}

bool seek_to(int fd, std::uint64_t offset, std::error_code& ec) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

std::optional<FileInfo> file_info(int fd, std::error_code& ec) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return FileInfo{(st.st_mode & _S_IFMT) == _S_IFREG, static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtime)};
}

void tune_allocator() {}

bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec) {
    // FILETIME counts 100 ns ticks from 1601-01-01.
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const std::int64_t since_1601 = std::chrono::floor<ticks>(t.time_since_epoch()).count() + 116444736000000000LL;
    if (since_1601 < 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    FILETIME mtime{static_cast<DWORD>(since_1601 & 0xFFFFFFFF), static_cast<DWORD>(since_1601 >> 32)};
    const HANDLE h =
        CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        return false;
    }
    const bool ok = SetFileTime(h, nullptr, nullptr, &mtime) != 0;
    if (!ok) ec.assign(static_cast<int>(GetLastError()), std::system_category());
    CloseHandle(h);
    return ok;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
        ec = std::make_error_code(std::errc::file_exists);
    else
        ec.assign(static_cast<int>(err), std::system_category());
    return false;
}

#else  // POSIX

void secure_random(std::uint8_t* buf, std::size_t size) {
    // getentropy takes at most 256 bytes a call.
    while (size > 0) {
        const std::size_t n = size > 256 ? 256 : size;
        if (getentropy(buf, n) != 0) throw std::system_error(errno, std::generic_category(), "getentropy");
        buf += n;
        size -= n;
    }
}

std::filesystem::path executable_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::optional<std::string> udp_local_address(const char* ipv4, std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4, &to.sin_addr) == 1 && connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
            inet_ntop(AF_INET, &self.sin_addr, text, sizeof text))
            result = text;
    }
    ::close(s);
    return result;
}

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

bool flush_folder(const std::filesystem::path& p, std::error_code& ec) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok) ec.assign(errno, std::generic_category());
    ::close(fd);
    return ok;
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

std::optional<FileInfo> file_info(int fd, std::error_code& ec) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return FileInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
}

void tune_allocator() {
#if defined(__GLIBC__)
    // Buffers up to 4 MiB come from the heap, and freed heap is kept up to 64 MiB.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec) {
    std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(t), ec);
    return !ec;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

#endif

}  // namespace plovarin::platform
