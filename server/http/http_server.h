#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/http/router.h"

struct MHD_Daemon;

namespace plovarin {

struct HttpServerOptions {
    std::string bind_address = "0.0.0.0";  // IPv4 only
    std::uint16_t port = 5000;             // 0: any free port (tests)
    std::uint64_t max_body = 524288000;
    // Silence allowed on a connection, and time for each head after the first on one that
    // showed the token.
    unsigned connection_timeout_s = 30;
    // Time a connection has from its opening to show the token, whatever it sends meanwhile.
    unsigned token_timeout_s = 10;
    // Connections kept at once (so threads too); strangers make room for newcomers when full
    // (see ConnectionTable).
    unsigned connection_limit = 256;
};

// libmicrohttpd, one thread per connection, serving a Router.
class HttpServer {
public:
    HttpServer(Router router, HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening. False with `error` set when the socket can't be had (port taken).
    bool start(std::string& error);
    // Closes every connection and waits for their threads; requests in flight are abandoned
    // (their receivers are aborted, so nothing half-written stays behind).
    void stop();
    bool running() const { return daemon_ != nullptr; }
    std::uint16_t port() const { return bound_port_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t bound_port_ = 0;
};

}  // namespace plovarin
