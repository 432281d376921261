#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/shared_state.h"
#include "server/loopback_server.h"
#include "server/http/listen_failure.h"

namespace plovarin {
namespace {

// The reason the log gives when the server can't listen: "port déjà utilisé" only when another
// socket really holds the port, whatever errno says (libmicrohttpd leaves it at 0 on Windows).
TEST(ListenFailure, PortTakenOnlyWhenItReallyIs) {
    SharedState state;
    ServerContext ctx;
    ctx.state = &state;
    auto holder = test::loopback_server(ctx);
    std::string error;
    ASSERT_TRUE(holder->start(error)) << error;
    const std::uint16_t held = holder->port();
    // A port that was just free: the system gave it and took it back.
    std::uint16_t free_port = 0;
    {
        auto brief = test::loopback_server(ctx);
        ASSERT_TRUE(brief->start(error)) << error;
        free_port = brief->port();
    }
    const std::string unknown = "cause inconnue";
    struct Case {
        const char* name;
        int err;
        const char* address;
        std::uint16_t port;
        std::string reason;  // empty: the system's own text, neither of the two above
    };
    const Case cases[] = {
        {"errno says so", EADDRINUSE, "127.0.0.1", held, PORT_TAKEN_REASON},
        {"errno left at 0, port held", 0, "127.0.0.1", held, PORT_TAKEN_REASON},
        {"errno left at 0, port free", 0, "127.0.0.1", free_port, unknown},
        {"another reason, port free", EACCES, "127.0.0.1", free_port, std::generic_category().message(EACCES)},
        {"errno left at 0, address not on this machine", 0, "192.0.2.1", free_port, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reason = listen_failure_reason(c.err, c.address, c.port);
        if (c.reason.empty()) {
            EXPECT_NE(reason, PORT_TAKEN_REASON);
            EXPECT_NE(reason, unknown);
            EXPECT_FALSE(reason.empty());
        } else {
            EXPECT_EQ(reason, c.reason);
        }
    }

    // Through the server itself.
    HttpServerOptions opt;
    opt.bind_address = "127.0.0.1";
    opt.port = held;
    HttpServer on_held(make_router(ctx), opt);
    error.clear();
    EXPECT_FALSE(on_held.start(error));
    EXPECT_EQ(error, PORT_TAKEN_REASON);
}

}  // namespace
}  // namespace plovarin
