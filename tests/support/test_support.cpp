/*
 * Gives the tests their surroundings: temporary and read-only folders, files whose change time is
 * under control, HTTP requests through libcurl, raw loopback sockets and a time zone that can be
 * swapped. The classes acquire in the constructor and give back in the destructor, so declaration
 * order decides which is undone first. The HTTP helpers each prepare a curl handle and pass it to
 * one function, which runs the transfer and frees the handle. Sockets have a Winsock and a POSIX
 * version that behave alike for callers. Waiting on something outside the test goes through a
 * polling helper with a deadline.
 */
#include "support/test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <cstdlib>
#include <ctime>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "server/upload.h"

namespace plovarin::test {

namespace fs = std::filesystem;

#ifndef _WIN32
namespace {

// The calling thread's capabilities (capget/capset act on one thread).
bool thread_caps(__user_cap_data_struct (&data)[2], bool set) {
    // Version 3 passes 64 capability bits as two 32-bit blocks, hence the array of two. Process id
    // 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

// All three have numbers below 32 (1, 2 and 3, so the mask is 0xE), which is why only data[0] is
// read and changed.
constexpr unsigned OVERRIDES = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

}  // namespace

// Mode 0555 alone doesn't stop root, whose capabilities bypass permission bits, so those are
// lowered too. This touches the calling thread and the threads it starts afterwards; one already
// running keeps its own.
ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    __user_cap_data_struct data[2] = {};
    if (thread_caps(data, false) && (data[0].effective & OVERRIDES)) {
        data[0].effective &= ~OVERRIDES;  // still permitted: raised again at the end
        dropped_ = thread_caps(data, true);
        if (!dropped_) throw std::runtime_error("cannot drop the thread's write-anywhere capabilities");
    }
}

// Must run on the thread that built the object, as capset can't raise the rights of another one.
ReadOnlyFolder::~ReadOnlyFolder() {
    if (dropped_) {
        __user_cap_data_struct data[2] = {};
        if (thread_caps(data, false)) {
            // The mask with permitted matters: the kernel refuses the whole call if an effective
            // bit isn't also permitted.
            data[0].effective |= data[0].permitted & OVERRIDES;
            thread_caps(data, true);
        }
    }
    std::error_code ec;
    // Adds the owner's bits to what is there, so 0555 becomes 0755. The error code overload keeps
    // the destructor from throwing.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ec);
}
#endif

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        const fs::path p = fs::temp_directory_path() / ("plovarin-test-" + std::to_string(rd()));
        std::error_code ec;
        // True only if this call made the folder. A name already taken gives false without an
        // error, and the loop draws another number, so two test processes never share a folder.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

// Only the top folder gets its rights back here. A ReadOnlyFolder inside it should be declared
// after the TempDir, so that it is destroyed first and the removal can empty it.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may make parts read-only; give the removal its way back.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Binary mode keeps line endings as they are on Windows. An empty file gives an empty string, one
// that can't be opened throws.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path_to_utf8(p));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path_to_utf8(p));
}

platform::FileInfo info_of(const fs::path& p) {
    std::error_code ec;
    const int fd = platform::open_for_reading(p, ec);
    if (fd < 0) throw std::runtime_error("cannot open " + path_to_utf8(p) + ": " + ec.message());
    const auto info = platform::file_info(fd, ec);
    // Closed before the result is looked at, so the throw below doesn't leak the descriptor.
    platform::close_file(fd, ec);
    if (!info) throw std::runtime_error("cannot look at " + path_to_utf8(p));
    return *info;
}

// File systems may stamp changes from a coarse clock, so two quick writes can carry the same time.
// This rewrites a probe until its stamp is strictly later than that of p: with p at 100, a probe
// at 100 goes round again and one at 104 ends the wait. Any later change to p then gets a
// different change time.
bool change_clock_passed(const fs::path& p) {
    const std::int64_t changed = info_of(p).change_ns;
    // In the same folder, so that the same file system stamps both files.
    const fs::path probe = p.parent_path() / ".change-clock-probe";
    const bool passed = eventually([&] {
        write_file(probe, "x");
        return info_of(probe).change_ns > changed;
    });
    std::error_code ec;
    fs::remove(probe, ec);
    return passed;
}

// Changes the content while the modification time reads as the caller wants, leaving the change
// time to differ. With in_place the existing file is overwritten; otherwise a new file takes over
// its name. Failures are recorded without ending the test, so callers need to look at the result.
bool rewrite_keeping_time(const fs::path& p, const std::string& bytes, std::chrono::system_clock::time_point when,
                          bool in_place) {
    if (!change_clock_passed(p)) {
        ADD_FAILURE() << "the change clock never moved on";
        return false;
    }
    std::error_code ec;
    if (in_place) {
        write_file(p, bytes);
    } else {
        const fs::path tmp_file = p.parent_path() / ".rsync-tmp";
        write_file(tmp_file, bytes);
        if (!platform::replace_file(tmp_file, p, ec)) {
            ADD_FAILURE() << "replace: " << ec.message();
            return false;
        }
    }
    // Comes last because writing the content sets the modification time itself.
    if (!platform::set_modification_time(p, when, ec)) {
        ADD_FAILURE() << "set time: " << ec.message();
        return false;
    }
    return true;
}

// Sorted because directory iteration has no defined order, so tests can compare the list directly.
// A folder that can't be opened gives an empty list.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(path_to_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// Looks for the prefix at position 0 alone. Since entries() returns nothing for a folder it can't
// open, such a folder counts as having no leftover.
bool has_leftover(const fs::path& folder) {
    for (const auto& n : entries(folder))
        if (n.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) return true;
    return false;
}

// The condition is tried before the clock is looked at, so it runs at least once even with a zero
// limit. The deadline is checked only between tries: a slow condition can overrun it, and a
// success that comes late still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                const std::function<void()>& between) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (between) between();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// In "HTTP/1.1 404 Not Found" the code sits at offsets 9 to 11, hence the minimum of 12
// characters. Anything that doesn't start like a reply, the empty string included, gives 0.
int status_of(const std::string& reply) {
    if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
    return std::stoi(reply.substr(9, 3));
}

// The name has to be given in lower case, as on_header stores it that way. An absent header gives
// an empty string.
std::string HttpResult::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    // Returning any other count makes libcurl abort the transfer with a write error.
    return size * n;
}

// libcurl hands over one complete header line per call. The status line "HTTP/1.1 200 OK" and the
// blank line that ends the headers have no colon and are passed over.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* result = static_cast<HttpResult*>(user);
    std::string line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        const auto b = value.find_first_not_of(" \t");
        const auto e = value.find_last_not_of(" \t\r\n");
        // For " text/html\r\n", b is 1 and e is 9, so 9 characters are kept.
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        result->headers.emplace(name, value);
    }
    return size * n;
}

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Takes over both the handle and the header list and frees them, so callers must not touch either
// afterwards. An HTTP status such as 404 is not an error here: error is filled only when the
// transfer itself fails.
HttpResult perform(CURL* curl, curl_slist* headers) {
    static CurlInit init;
    HttpResult result;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Bypasses proxies for every host, so a proxy set in the environment can't divert requests
    // meant for a local server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) result.error = curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

curl_slist* make_headers(const std::vector<std::string>& headers) {
    curl_slist* list = nullptr;
    // libcurl copies each string. With no headers the list stays null and perform leaves the
    // option unset.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    return list;
}

}  // namespace

// Redirects aren't followed, so a test sees the 3xx reply itself.
HttpResult http_get(const std::string& url, const std::vector<std::string>& headers) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    return perform(curl, make_headers(headers));
}

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (method == "HEAD") {
        // Naming HEAD through CUSTOMREQUEST would change just the word sent, and libcurl would
        // still wait for a body.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        // POST and PUT go through here even when empty, so that they announce a length of 0.
        if (!body.empty() || method == "POST" || method == "PUT") {
            // libcurl keeps this pointer without copying, so body must live until perform returns.
            // The explicit size lets it contain zero bytes.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
    return perform(curl, make_headers(headers));
}

HttpResult http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_mime* mime = curl_mime_init(curl);
    for (const auto& p : parts) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.value.data(), p.value.size());
        if (p.is_file) {
            curl_mime_filename(part, p.filename.c_str());
            curl_mime_type(part, "application/octet-stream");
        }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // An empty "Expect:" removes that header, so libcurl doesn't hold a large body back waiting
    // for "100 Continue".
    HttpResult r = perform(curl, make_headers({"Expect:"}));
    // Freed only after perform, because the transfer reads the parts from it.
    curl_mime_free(mime);
    return r;
}

#ifdef _WIN32

namespace {
bool sockets_ready() {
    // Winsock needs WSAStartup before any socket call. The static runs it once and remembers the
    // outcome for the whole process.
    static const bool started = [] {
        WSADATA wsa;
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return started;
}
}  // namespace

RawClient::RawClient(std::uint16_t port, const char* source_ipv4) {
    SOCKET s = sockets_ready() ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    fd_ = static_cast<std::intptr_t>(s);
    if (s == INVALID_SOCKET) return;
    // Binding first picks the address the server sees as the client's. The port stays 0, so the
    // system chooses one.
    if (source_ipv4) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, source_ipv4, &src.sin_addr) != 1 ||
            bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
            return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() {
    if (static_cast<SOCKET>(fd_) != INVALID_SOCKET) closesocket(static_cast<SOCKET>(fd_));
}

bool RawClient::send_all(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // Winsock takes the length as an int, so large data goes in pieces of at most 1 MiB; send
        // may accept less, and off follows what was really taken.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 20));
        const int n = send(static_cast<SOCKET>(fd_), bytes.data() + off, chunk, 0);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawClient::readable(int timeout_ms) {
    WSAPOLLFD pfd{static_cast<SOCKET>(fd_), POLLRDNORM, 0};
    return WSAPoll(&pfd, 1, timeout_ms) > 0;
}

// The timeout applies to each wait, not to the whole read. It ends at the limit, after a silence
// that long, or when the connection ends, and returns what arrived so far. closed is written only
// in the last case, so callers must set it to false beforehand.
std::string RawClient::read(std::size_t limit, int timeout_ms, bool* closed) {
    std::string out;
    char buf[65536];
    while (out.size() < limit && readable(timeout_ms)) {
        const int want = static_cast<int>(std::min(sizeof buf, limit - out.size()));
        const int n = recv(static_cast<SOCKET>(fd_), buf, want, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

HeldPort::HeldPort(std::uint16_t port) {
    SOCKET s = sockets_ready() ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    fd_ = static_cast<std::intptr_t>(s);
    if (s == INVALID_SOCKET) return;
    const BOOL on = TRUE;
    // Has to precede bind; it stops another socket from taking the port through SO_REUSEADDR.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(s, 4) == 0;
}

HeldPort::~HeldPort() {
    if (static_cast<SOCKET>(fd_) != INVALID_SOCKET) closesocket(static_cast<SOCKET>(fd_));
}

#else

RawClient::RawClient(std::uint16_t port, const char* source_ipv4) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    if (source_ipv4) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, source_ipv4, &src.sin_addr) != 1 ||
            bind(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
            return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(static_cast<int>(fd_));
}

bool RawClient::send_all(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and kill the test program.
        const ssize_t n = send(static_cast<int>(fd_), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawClient::readable(int timeout_ms) {
    pollfd pfd{static_cast<int>(fd_), POLLIN, 0};
    // poll also reports hang-ups and errors that weren't asked for, so a closed connection counts
    // as readable and the recv that follows finds out.
    return poll(&pfd, 1, timeout_ms) > 0;
}

std::string RawClient::read(std::size_t limit, int timeout_ms, bool* closed) {
    std::string out;
    char buf[65536];
    while (out.size() < limit && readable(timeout_ms)) {
        const ssize_t n = recv(static_cast<int>(fd_), buf, std::min(sizeof buf, limit - out.size()), 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

HeldPort::HeldPort(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    // Connections left in TIME_WAIT by an earlier test don't hold the port; a listener does.
    const int on = 1;
    setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listen matters: on Linux, two sockets that both set SO_REUSEADDR can bind the same port
    // as long as neither listens.
    held_ = bind(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(static_cast<int>(fd_), 4) == 0;
}

HeldPort::~HeldPort() {
    if (fd_ >= 0) close(static_cast<int>(fd_));
}

#endif

// With no size limit, a connection the server keeps open costs the full timeout after its last
// byte.
std::string RawClient::read_all(int timeout_ms) { return read(std::numeric_limits<std::size_t>::max(), timeout_ms); }

std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms) {
    RawClient client(port);
    if (!client.connected()) return {};
    // The result is ignored on purpose of reading on: a server may answer and close before taking
    // everything, and what it sent can still be returned.
    client.send_all(bytes);
    return client.read_all(timeout_ms);
}

namespace {

// Sets (or with nullptr removes) the time zone the C library's local time follows.
void set_tz(const char* tz) {
#ifdef _WIN32
    // On Windows an empty value removes the variable.
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
    // Makes the C library reread TZ. The setting belongs to the process, so other threads see the
    // change too.
    tzset();
#endif
}

}  // namespace

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    const char* before = std::getenv("TZ");
    // Kept apart from the text because unset and empty differ on POSIX: unset means the system's
    // zone, empty means UTC.
    had_ = before != nullptr;
    // Copied before set_tz runs, since changing the variable may invalidate the pointer from
    // getenv.
    if (before) saved_ = before;
    set_tz(tz);
}

ScopedTimeZone::~ScopedTimeZone() { set_tz(had_ ? saved_.c_str() : nullptr); }

}  // namespace plovarin::test
