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
    // Ports tried after `port`, one after the other, while each is held by another program:
    // 9 makes 5000 to 5009. None are tried after port 0.
    unsigned spare_ports = 0;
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

    // Starts listening on the first port of `port` and its spares that no other program holds.
    // False with `error` set when no socket could be had: the reason for the last port tried
    // (PORT_TAKEN_REASON when every one was taken), which last_tried_port() names.
    bool start(std::string& error);
    // Closes every connection and waits for their threads; requests in flight are abandoned
    // (their receivers are aborted, so nothing half-written stays behind).
    void stop();
    bool running() const { return daemon_ != nullptr; }
    std::uint16_t port() const { return bound_port_; }
    std::uint16_t last_tried_port() const { return last_tried_port_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t bound_port_ = 0;
    std::uint16_t last_tried_port_ = 0;

    MHD_Daemon* open_daemon(std::uint16_t port);
};

}  // namespace plovarin
