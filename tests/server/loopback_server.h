#pragma once

// The server the tests talk to: the real one with the real routes, on a port of the loopback
// address that the system picks, so tests running side by side never collide.

#include <memory>
#include <string>

#include "server/http/http_server.h"
#include "server/routes.h"

namespace plovarin::test {

// Not started yet: the caller starts it, to report why it could not.
inline std::unique_ptr<HttpServer> loopback_server(const ServerContext& ctx, HttpServerOptions opt = {}) {
    opt.bind_address = "127.0.0.1";
    opt.port = 0;
    return std::make_unique<HttpServer>(make_router(ctx), opt);
}

}  // namespace plovarin::test
