#pragma once

// The server's own view of HTTP: a parsed request in, a description of the answer out. Route
// code works with these alone; only http_server.cpp speaks to libmicrohttpd.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace plovarin {

struct Request {
    std::string method;  // HEAD arrives as GET
    std::string path;    // percent-decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::string param;   // the `<path:...>` part of the route, decoded
    std::string client_address;  // the client's IPv4 address as dotted text, "192.168.1.23"
    // Request header by name (case-insensitive); nothing when absent.
    std::function<std::optional<std::string>(const char*)> header;
    // Called once the request has shown the right token: from then on its connection is no
    // longer held to the deadline of a stranger's.
    std::function<void()> token_seen;

    // First value of a query parameter.
    std::optional<std::string> query_value(std::string_view name) const;
};

// An open file descriptor that closes itself unless handed on.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept;
    ~FileDescriptor();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A body made while it is sent (an archive). read() fills `buf` and returns the byte count,
// 0 at the end of the body, or a negative value on a failure, which cuts the connection so the
// client never takes a short body for a whole one. Destroyed as soon as the client is gone.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual std::ptrdiff_t read(char* buf, std::size_t max) = 0;
};

struct FileBody {
    std::shared_ptr<FileDescriptor> fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<FileBody> file;          // sent from disk
    std::shared_ptr<StreamSource> stream;  // sent chunked, unless its length is known:
    // then it goes with this Content-Length.
    std::optional<std::uint64_t> stream_length;
};

// A route that takes a request body (an upload) gets it through one of these.
class BodyReceiver {
public:
    virtual ~BodyReceiver() = default;
    // Body bytes as they arrive. Returns false when the rest of the body is of no use (a
    // refusal): it is then read and dropped, and finish() gives the answer.
    virtual bool feed(const char* data, std::size_t size) = 0;
    // After feed() refused: whether the rest of the body is still read (and dropped) so that
    // finish() answers, or the connection is cut at once (and abort() is called).
    virtual bool read_rest() const { return true; }
    // The whole body has arrived, or feed() refused it.
    virtual Response finish() = 0;
    // The request ends without finish(): client gone, body over the limit, server stopping.
    virtual void abort() = 0;
};

Response text_response(unsigned status, std::string text);
Response html_response(unsigned status, std::string html);
Response json_response(unsigned status, const nlohmann::json& value);
Response empty_response(unsigned status);

// A time as HTTP writes it (Last-Modified, If-Range): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds);

// The server's standard short answers.
Response bad_request();
Response not_found();
Response method_not_allowed(std::string allow);
Response payload_too_large();
Response not_implemented();
Response server_error();

}  // namespace plovarin
