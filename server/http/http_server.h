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
    // Connections one address keeps at most, with the token or without, so that no one can hold
    // every place. A phone needs 6 at most at once (the browser's limit for one server): 16 lets
    // two phones sending at full speed share a carrier's address, with room for connections
    // closing, while it takes 16 addresses to fill the table.
    unsigned per_address_limit = 16;
    // A request body must come at this many bytes a second on average once the grace has
    // passed, or its connection is cut (see ConnectionTable).
    unsigned min_body_rate = 240;
    unsigned body_grace_s = 5;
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
