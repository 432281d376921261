#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/platform/network.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/http/listen_failure.h"
#include "server/routes.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

// Ports held by other programs (sockets of the test) make the server go on to the spare ports,
// in order; with no spare left it says the port is taken and which one it tried last. The base
// port is one the system just gave out, so tests running side by side don't meet.
TEST(HttpServerPorts, TakenPortsAreSkippedUpToTheSpareOnes) {
    SharedState state;
    ServerContext ctx;
    ctx.state = &state;
    HttpServerOptions options;
    options.bind_address = "127.0.0.1";

    // Two held ports and the one after them free: found within a few tries.
    std::uint16_t base = 0;
    std::unique_ptr<test::HeldPort> first, second;
    for (int attempt = 0; attempt < 20 && base == 0; ++attempt) {
        options.port = 0;
        HttpServer probe(make_router(ctx), options);
        std::string error;
        ASSERT_TRUE(probe.start(error)) << error;
        const std::uint16_t p = probe.port();
        probe.stop();
        if (p > 65500) continue;
        first = std::make_unique<test::HeldPort>(p);
        second = std::make_unique<test::HeldPort>(static_cast<std::uint16_t>(p + 1));
        if (first->held() && second->held() && platform::try_tcp_listen("127.0.0.1", p + 2).listened) base = p;
    }
    ASSERT_NE(base, 0) << "no two held ports with a free one after them";

    struct Case {
        unsigned spare_ports;
        bool listens;
        std::uint16_t last_tried;
    };
    const Case cases[] = {
        {0, false, base},
        {1, false, static_cast<std::uint16_t>(base + 1)},
        {2, true, static_cast<std::uint16_t>(base + 2)},
        {9, true, static_cast<std::uint16_t>(base + 2)},
    };
    for (const Case& c : cases) {
        options.port = base;
        options.spare_ports = c.spare_ports;
        HttpServer server(make_router(ctx), options);
        std::string error;
        EXPECT_EQ(server.start(error), c.listens) << c.spare_ports << " " << error;
        EXPECT_EQ(server.last_tried_port(), c.last_tried) << c.spare_ports;
        if (c.listens) {
            EXPECT_EQ(server.port(), base + 2);
            EXPECT_EQ(test::http_get("http://127.0.0.1:" + std::to_string(base + 2) + "/ping").status, 403);
        } else {
            EXPECT_EQ(error, PORT_TAKEN_REASON) << c.spare_ports;
        }
    }
}

// Another failure than a taken port would be the same on every port: nothing more is tried.
TEST(HttpServerPorts, OtherFailuresTryNoOtherPort) {
    SharedState state;
    ServerContext ctx;
    ctx.state = &state;
    HttpServerOptions options;
    options.bind_address = "203.0.113.9";  // not an address of this machine
    options.port = 5000;
    options.spare_ports = 9;
    HttpServer server(make_router(ctx), options);
    std::string error;
    EXPECT_FALSE(server.start(error));
    EXPECT_NE(error, PORT_TAKEN_REASON);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(server.last_tried_port(), 5000);
}

}  // namespace
}  // namespace plovarin
