#include "core/platform.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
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

namespace {

// A name no other file in the folder has: for probes and temporary files.
std::string random_suffix() {
    std::uint8_t bytes[8];
    secure_random(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

#ifdef _WIN32

void secure_random(std::uint8_t* buf, std::size_t size) {
    const NTSTATUS st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) throw std::system_error(static_cast<int>(st), std::system_category(), "BCryptGenRandom");
}

std::filesystem::path executable_dir() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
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

std::filesystem::path desktop_dir() {
    // FOLDERID_Desktop, spelled out here so no GUID library is needed.
    static const GUID desktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
    PWSTR found = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(desktop, KF_FLAG_DEFAULT, nullptr, &found)) && found && *found) out = found;
    CoTaskMemFree(found);
    if (out.empty()) out = home_dir() / "Desktop";
    return out;
}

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

std::filesystem::path os_path(const std::filesystem::path& p) {
    const std::wstring& w = p.native();
    // CreateDirectoryW's limit, the lowest of the classic ones: below it every call takes the
    // path as it is.
    constexpr std::size_t CLASSIC_LIMIT = MAX_PATH - 12;
    if (w.size() < CLASSIC_LIMIT) return p;
    const auto starts = [](const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; };
    if (starts(w, L"\\\\?\\") || starts(w, L"\\??\\") || starts(w, L"\\\\.\\")) return p;
    // GetFullPathNameW itself has no length limit.
    std::wstring full(w.size() + MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {  // too small: n is the room needed, terminator included
        full.assign(n, L'\0');
        n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size()) return p;
    full.resize(n);
    if (starts(full, L"\\\\?\\") || starts(full, L"\\\\.\\")) return full;  // a device
    if (starts(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return p;
}

namespace {

// The Windows errors the callers tell apart, as the portable conditions they test for.
std::error_code windows_error(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_ACCESS_DENIED:
            return std::make_error_code(std::errc::permission_denied);
        default:
            return std::error_code(static_cast<int>(err), std::system_category());
    }
}

// The system's own text for a Winsock error, in UTF-8 (the C++ library's would often be
// "unknown error" for these numbers).
std::string socket_message(int err) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() &&
           (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' || wide.back() == L'.'))
        wide.pop_back();
    if (wide.empty()) return "erreur " + std::to_string(err);
    const std::u8string utf8 = std::filesystem::path(wide).u8string();
    return std::string(utf8.begin(), utf8.end());
}

// A C runtime descriptor for `h` (libmicrohttpd and our own reads and writes take those);
// the handle is closed on failure.
int descriptor_of(HANDLE h, int flags, std::error_code& ec) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        CloseHandle(h);
    }
    return fd;
}

// Opens `p` as a C runtime descriptor with every sharing flag, FILE_SHARE_DELETE included: the
// user may delete or rename a file in Explorer while the phone fetches it, and a slice sent
// again may take a temporary file over while an older request still holds it.
int open_shared(const std::filesystem::path& p, DWORD access, DWORD disposition, DWORD attributes, int flags,
                std::error_code& ec) {
    const HANDLE h = CreateFileW(os_path(p).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = windows_error(GetLastError());
        return -1;
    }
    return descriptor_of(h, flags, ec);
}

// An antivirus or a sync client opens a file that was just written, for a moment, without
// letting anyone move it: the move fails with a sharing violation or access denied. Such a
// hold lasts a fraction of a second; about two seconds of patience outlasts it, and a
// lasting refusal is still reported.
bool move_file(const std::filesystem::path& from_path, const std::filesystem::path& to_path, DWORD flags, DWORD& err) {
    const std::filesystem::path from = os_path(from_path), to = os_path(to_path);
    constexpr DWORD PAUSES_MS[] = {10, 20, 40, 80, 150, 250, 400, 500, 500};
    for (std::size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
        err = GetLastError();
        const bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
        // Access denied also answers a move onto a folder's name, which no wait will change:
        // without replacing, that is a name already taken.
        if (const DWORD target = GetFileAttributesW(to.c_str());
            err == ERROR_ACCESS_DENIED && target != INVALID_FILE_ATTRIBUTES) {
            if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
                err = ERROR_ALREADY_EXISTS;
                return false;
            }
            if (target & FILE_ATTRIBUTE_DIRECTORY) return false;
        }
        if (!held || attempt == std::size(PAUSES_MS)) return false;
        Sleep(PAUSES_MS[attempt]);
    }
}

}  // namespace

int open_for_reading(const std::filesystem::path& p, std::error_code& ec) {
    // The phone keeps reading what it opened, whatever Explorer does to the name meanwhile.
    return open_shared(p, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                       _O_RDONLY | _O_BINARY, ec);
}

bool remove_regular_file(const std::filesystem::path& p, std::error_code& ec) {
    const std::filesystem::path os = os_path(p);
    const DWORD attrs = GetFileAttributesW(os.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        ec = windows_error(GetLastError());
        return false;
    }
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    if (DeleteFileW(os.c_str())) return true;
    ec = windows_error(GetLastError());
    return false;
}

int create_new_hidden_file(const std::filesystem::path& p, std::error_code& ec) {
    // The leading dot of a temporary name hides nothing in Explorer: the attribute does.
    return open_shared(p, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, _O_WRONLY | _O_BINARY, ec);
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    DWORD err = 0;
    if (move_file(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, err)) return true;
    ec = windows_error(err);
    return false;
}

bool folder_accepts_new_files(const std::filesystem::path& folder) {
    const std::filesystem::path probe = os_path(folder / (".plovarin-write-test-" + random_suffix()));
    const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

ListenTrial try_tcp_listen(const std::string& ipv4, std::uint16_t port) {
    ListenTrial trial;
    WSADATA wsa;
    if (const int err = WSAStartup(MAKEWORD(2, 2), &wsa); err != 0) {
        trial.error = socket_message(err);
        return trial;
    }
    int err = 0;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        err = WSAGetLastError();
    } else {
        // As the server takes its port: exclusively, so a program that shares it counts.
        const BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
            err = WSAEINVAL;
        else if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
                 listen(s, 1) == SOCKET_ERROR)
            err = WSAGetLastError();
        closesocket(s);
    }
    WSACleanup();
    trial.listened = err == 0;
    trial.address_in_use = err == WSAEADDRINUSE;
    if (err != 0) trial.error = socket_message(err);
    return trial;
}

std::filesystem::path user_settings_root() {
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) return appdata;
    return {};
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

int create_new_file(const std::filesystem::path& p, std::error_code& ec) {
    const int fd =
        _wopen(os_path(p).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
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
    return open_shared(p, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_WRONLY | _O_BINARY, ec);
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

namespace {

// FILETIME and the LARGE_INTEGER times count 100 ns ticks from 1601-01-01.
std::int64_t unix_ns_of_ticks(std::int64_t since_1601) { return (since_1601 - 116444736000000000LL) * 100; }

std::int64_t unix_ns_of(const FILETIME& t) {
    return unix_ns_of_ticks(
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

// Whole seconds of a time in nanoseconds, rounded down as time_t counts them.
std::int64_t seconds_of_ns(std::int64_t ns) { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }

// What the handle tells beyond the C runtime: the modification time to 100 ns, the volume and
// file index, and the change time. False when it tells nothing.
bool add_handle_info(HANDLE h, FileInfo& info) {
    BY_HANDLE_FILE_INFORMATION by_handle{};
    if (!GetFileInformationByHandle(h, &by_handle)) return false;
    info.mtime_ns = unix_ns_of(by_handle.ftLastWriteTime);
    info.device = by_handle.dwVolumeSerialNumber;
    info.file_id = (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart != 0)
        info.change_ns = unix_ns_of_ticks(basic.ChangeTime.QuadPart);
    return true;
}

}  // namespace

std::optional<FileInfo> file_info(int fd, std::error_code& ec) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    FileInfo info;
    info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    info.mtime_ns = info.mtime * 1000000000;
    if (!info.regular) return info;
    // The C runtime knows whole seconds and no file index: the handle itself tells the rest.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h != INVALID_HANDLE_VALUE) add_handle_info(h, info);
    return info;
}

std::optional<FileInfo> file_info_at(const std::filesystem::path& p, std::error_code& ec) {
    const std::filesystem::path os = os_path(p);
    // Attributes only: such a handle is not subject to the sharing modes of those who hold the
    // file, and it shares everything with those who come after.
    const HANDLE h =
        CreateFileW(os.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION by_handle{};
        const bool known = GetFileInformationByHandle(h, &by_handle) != 0;
        FileInfo info;
        if (known) {
            info.regular =
                (by_handle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(h) == FILE_TYPE_DISK;
            info.size = (static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
            add_handle_info(h, info);
            info.mtime = seconds_of_ns(info.mtime_ns);
        } else {
            ec.assign(static_cast<int>(GetLastError()), std::system_category());
        }
        CloseHandle(h);
        if (known) return info;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(os.c_str(), GetFileExInfoStandard, &data)) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        return std::nullopt;
    }
    ec.clear();
    FileInfo info;
    info.regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.mtime_ns = unix_ns_of(data.ftLastWriteTime);
    info.mtime = seconds_of_ns(info.mtime_ns);
    return info;
}

void tune_allocator() {}

std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(os_path(p).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // FILETIME counts 100 ns ticks from 1601-01-01.
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const std::int64_t since_1601 =
        (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ticks(since_1601 - 116444736000000000LL))};
}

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
        CreateFileW(os_path(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    // A file written hidden is shown once it has its final name. The attribute is taken off
    // first: a published file must never stay hidden, and a failed move leaves only a
    // temporary file that its writer removes.
    const std::filesystem::path os_from = os_path(from);
    if (const DWORD attrs = GetFileAttributesW(os_from.c_str());
        attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN)) {
        const DWORD shown = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
        SetFileAttributesW(os_from.c_str(), shown ? shown : FILE_ATTRIBUTE_NORMAL);
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS.
    DWORD err = 0;
    if (move_file(from, to, MOVEFILE_WRITE_THROUGH, err)) return true;
    ec = windows_error(err);
    return false;
}

void end_process(int code) {
    std::fflush(nullptr);
    // Not ExitProcess: it runs every DLL's detach code with the other threads killed wherever
    // they were, and one that held a lock (the loader's, the heap's, Qt's) leaves it waiting
    // forever.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    _exit(code);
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

std::filesystem::path executable_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path desktop_dir() { return home_dir() / "Desktop"; }

bool bring_window_forward(const std::string&) { return false; }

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

std::filesystem::path os_path(const std::filesystem::path& p) { return p; }

bool remove_regular_file(const std::filesystem::path& p, std::error_code& ec) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    if (::unlink(p.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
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

int create_new_hidden_file(const std::filesystem::path& p, std::error_code& ec) { return create_new_file(p, ec); }

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // The new name itself reaches the disk with the folder's entry.
    const int dir =
        ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool folder_accepts_new_files(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / (".plovarin-write-test-" + random_suffix());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

ListenTrial try_tcp_listen(const std::string& ipv4, std::uint16_t port) {
    ListenTrial trial;
    int err = 0;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        err = errno;
    } else {
        // As the server does: a connection of an earlier run still closing down doesn't hold
        // the port.
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
            err = EINVAL;
        else if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 1) != 0)
            err = errno;
        ::close(s);
    }
    trial.listened = err == 0;
    trial.address_in_use = err == EADDRINUSE;
    if (err != 0) trial.error = std::generic_category().message(err);
    return trial;
}

std::filesystem::path user_settings_root() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    return home_dir() / ".config";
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

namespace {

FileInfo info_of_stat(const struct stat& st) {
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    info.mtime_ns = ns(st.st_mtim);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.file_id = static_cast<std::uint64_t>(st.st_ino);
    info.change_ns = ns(st.st_ctim);
    return info;
}

}  // namespace

std::optional<FileInfo> file_info(int fd, std::error_code& ec) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return info_of_stat(st);
}

std::optional<FileInfo> file_info_at(const std::filesystem::path& p, std::error_code& ec) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return info_of_stat(st);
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

bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec) {
    std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(t), ec);
    return !ec;
}

std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& p) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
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
