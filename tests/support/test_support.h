#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/paths.h"
#include "core/platform.h"

namespace plovarin::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // `rel` is UTF-8 text, as everywhere in the program.
    std::filesystem::path operator/(const std::string& rel) const { return path_ / path_from_utf8(rel); }

private:
    std::filesystem::path path_;
};

#ifndef _WIN32
// Makes `folder` read-only (0555) for as long as it lives, for this thread too when it runs as
// root: the thread drops the capabilities that let an administrator write anywhere (the
// process's other threads keep theirs), so a portable copy in a read-only folder can be played
// on any machine. Everything is given back at the end, and the folder made writable again.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    std::filesystem::path folder_;
    bool dropped_ = false;
};
#endif

// A clock that stands still until the test moves it.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(1700000000))
        : t_(t) {}
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(m_);
        return t_;
    }
    void set(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(m_);
        t_ = t;
    }
    void advance(std::chrono::duration<double> d) {
        std::lock_guard lock(m_);
        t_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

private:
    mutable std::mutex m_;
    std::chrono::system_clock::time_point t_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// What platform::file_info() says of the file at `p` now.
platform::FileInfo info_of(const std::filesystem::path& p);

// Waits until a change made to a file now would bear a later change time than `p` has (the
// system stamps changes with a clock that moves a few milliseconds at a time, so two changes in
// a row may bear one time), writing a probe file beside `p` to see; false when it never did.
bool change_clock_passed(const std::filesystem::path& p);

// Rewrites the file at `p` with `bytes` and puts its modification time back to `when`, as
// `cp -p` does (in place) or rsync (a new file renamed over it), once the change clock has
// moved on; false, with a test failure said, when a step could not be done.
bool rewrite_keeping_time(const std::filesystem::path& p, const std::string& bytes,
                          std::chrono::system_clock::time_point when, bool in_place);

// Every entry of `folder`, hidden ones included, by name (UTF-8), sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);
// Whether an upload's temporary file is in `folder`.
bool has_leftover(const std::filesystem::path& folder);

// Looks at `condition` until it holds or `limit` passes, running `between` (in widget tests,
// the event loop) between looks. For what the program does on threads of its own.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                const std::function<void()>& between = {});

// What a real HTTP client (libcurl) got back.
struct HttpResult {
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string error;                                // transport failure, empty when it worked
    std::string header(const std::string& lower_name) const;
};

struct MultipartPart {
    std::string name;
    std::string value;     // text field value, or file content
    std::string filename;  // set for a file part
    bool is_file = false;
};

// A text field of a multipart form.
inline MultipartPart field(std::string name, std::string value) {
    return {std::move(name), std::move(value), {}, false};
}
// A file part of a multipart form, under the page's own field name unless told otherwise.
inline MultipartPart file(std::string filename, std::string content, std::string name = "files[]") {
    return {std::move(name), std::move(content), std::move(filename), true};
}

HttpResult http_get(const std::string& url, const std::vector<std::string>& headers = {});
HttpResult http_request(const std::string& method, const std::string& url, const std::string& body = {},
                        const std::vector<std::string>& headers = {});
// A multipart/form-data POST, parts in the given order.
HttpResult http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts);

// A raw client connection to a loopback port, fed piece by piece and dropped at any point.
class RawClient {
public:
    // `source_ipv4` (another loopback address, "127.0.0.2") makes the client a different
    // machine to the server.
    explicit RawClient(std::uint16_t port, const char* source_ipv4 = nullptr);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return connected_; }
    // False once the server no longer takes bytes (it closed or reset the connection).
    bool send_all(const std::string& bytes);
    // Something to read (an answer, or the end of the connection) within `timeout_ms`.
    bool readable(int timeout_ms);
    // Up to `limit` bytes, or everything until the server closes or stays silent for
    // `timeout_ms`; `*closed` is set when the server ended the connection (FIN or reset).
    std::string read(std::size_t limit, int timeout_ms, bool* closed = nullptr);
    // Everything the server sends until it closes, or stays silent for `timeout_ms`.
    std::string read_all(int timeout_ms = 5000);

private:
    std::intptr_t fd_ = -1;  // a SOCKET on Windows
    bool connected_ = false;
};

// A socket listening on 127.0.0.1:`port`, as another program holding that port has: the
// server can't listen there beside it.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool held() const { return held_; }

private:
    std::intptr_t fd_ = -1;  // a SOCKET on Windows
    bool held_ = false;
};

// The status code of a raw HTTP reply; 0 when it doesn't begin as one.
int status_of(const std::string& reply);

// Sends raw bytes on a fresh loopback connection and returns everything the server sent back
// before it closed (or before `timeout_ms`).
std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms = 3000);

// Sets the time zone the C library's local time follows (the names of received files carry the
// local time) for the life of the object, then puts back the one before.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace plovarin::test
