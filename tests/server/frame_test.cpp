/*
 * Runs the real server on a loopback port and checks what each request gets back: the token gate,
 * the heartbeat, refusals, broken framing, connection reuse and a port already taken. Every test
 * gets its own folder, state, fixed clock and running server from the fixture. Ordinary requests
 * go through the HTTP client helpers, while malformed, pipelined or address-bound ones are written
 * byte by byte on a raw socket. Effects that no answer shows are read from the shared state and
 * the context, which the server goes on using while a test runs. Several tests end with a plain
 * ping to show that the server survived.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/loopback_server.h"
#include "server/routes.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::http_request;
using test::raw_exchange;

// 22 characters long, which the cut-off case below relies on when it keeps the first 21.
const std::string TOKEN = "Tok3n-_abcdefghijklmno";
const std::string PAGE = "<!DOCTYPE html><title>page de test</title>";

// A real server on a loopback port, with the page in a temporary folder.
class ServerFrame : public ::testing::Test {
protected:
    // The page and the context are ready before the server starts. A failed start ends the test
    // here with the server's own message, before a request could go to a port nobody listens on.
    void SetUp() override {
        fs::create_directories(tmp / "templates");
        test::write_file(tmp / "templates" / "index.html", PAGE);
        ctx.token = TOKEN;
        ctx.templates_dir = tmp / "templates";
        ctx.state = &state;
        ctx.clock = &clock;
        server = test::loopback_server(ctx);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + target;
    }

    // `server` comes last and so is destroyed first, while the state, clock and context it works
    // with still exist.
    test::TempDir tmp;
    SharedState state;
    // 1700000000250 ms is 1700000000.25 s, the time the heartbeat must record. A quarter has an
    // exact binary form, so the tests can compare it without rounding trouble.
    test::FixedClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250))};
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;
};

TEST_F(ServerFrame, PageIsServedOnlyWithTheExactToken) {
    struct Case {
        std::string target;
        long status;
        std::string body;
    };
    // Differs from the token only in the case of its first letter, so a comparison that ignored
    // case would let it in.
    std::string other_case = TOKEN;
    other_case[0] = 't';
    const Case cases[] = {
        {"/?token=" + TOKEN, 200, PAGE},
        {"/?token=" + TOKEN + "&token=wrong", 200, PAGE},  // the first value counts
        {"/?token=wrong&token=" + TOKEN, 403, "Token invalide"},
        {"/?token=" + other_case, 403, "Token invalide"},
        {"/?token=", 403, "Token invalide"},
        {"/", 403, "Token invalide"},
        {"/?token=" + TOKEN.substr(0, 21), 403, "Token invalide"},
    };
    // The body is compared too: a refusal must carry its short message and nothing of the page.
    // The 21-character case catches a check that accepts a mere beginning of the token.
    for (const Case& c : cases) {
        const auto r = http_get(url(c.target));
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    const auto ok = http_get(url("/?token=" + TOKEN));
    EXPECT_EQ(ok.header("content-type"), "text/html; charset=utf-8");
}

TEST_F(ServerFrame, PingSetsTheHeartbeatOnlyWithTheToken) {
    auto r = http_get(url("/ping"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    r = http_get(url("/ping?token=nope"));
    EXPECT_EQ(r.status, 403);
    // Still zero after two refused pings: neither a missing token nor a wrong one may count as a
    // phone being there.
    EXPECT_EQ(state.snapshot().last_ping_time, 0.0);

    r = http_get(url("/ping?token=" + TOKEN));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_DOUBLE_EQ(state.snapshot().last_ping_time, 1700000000.25);
}

// The first heartbeat from each address names the phone, once; other addresses of the loopback
// network play other phones.
TEST_F(ServerFrame, FirstHeartbeatOfEachAddressLogsThePhoneOnce) {
    // The server logs while it handles a request, not on the test's thread, so the callback and
    // the reader below share this lock.
    std::mutex lock;
    std::vector<std::string> logged;
    // Set after the server has started, so the test also relies on the routes reading this context
    // at each request rather than a copy taken at the start.
    ctx.post_log = [&](std::string line) {
        std::lock_guard hold(lock);
        logged.push_back(std::move(line));
    };
    // Returns a copy made under the lock, so the checks compare a list that can't change under
    // them.
    auto lines = [&] {
        std::lock_guard hold(lock);
        return logged;
    };
    const std::string chrome =
        "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/116.0.0.0 Mobile Safari/537.36";
    const std::string firefox = "Mozilla/5.0 (Android 13; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0";
    // Connects from the given loopback address, which is what makes the server see another phone.
    // "Connection: close" ends the connection after the answer, so read_all() need not wait for
    // more.
    auto ping_from = [&](const char* address, const std::string& user_agent, const std::string& token) {
        test::RawClient client(server->port(), address);
        EXPECT_TRUE(client.connected()) << address;
        client.send_all("GET /ping?token=" + token + " HTTP/1.1\r\nHost: x\r\nUser-Agent: " + user_agent +
                        "\r\nConnection: close\r\n\r\n");
        return test::status_of(client.read_all());
    };

    // The refused ping must not use up the address's first time: the next one, with the right
    // token, still has to be logged.
    EXPECT_EQ(ping_from("127.0.0.23", chrome, "nope"), 403);
    EXPECT_TRUE(lines().empty()) << "no phone without the token";
    EXPECT_EQ(ping_from("127.0.0.23", chrome, TOKEN), 200);
    EXPECT_EQ(lines(), std::vector<std::string>{"📱 Téléphone connecté : 127.0.0.23 (Android 14 · Chrome)"});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ping_from("127.0.0.23", chrome, TOKEN), 200);
    EXPECT_EQ(lines().size(), 1u) << "the same phone again says nothing";

    EXPECT_EQ(ping_from("127.0.0.24", firefox, TOKEN), 200);
    // The first phone comes back after the second one. A server that remembered only the latest
    // address would log it again here.
    EXPECT_EQ(ping_from("127.0.0.23", chrome, TOKEN), 200);
    EXPECT_EQ(lines(), (std::vector<std::string>{"📱 Téléphone connecté : 127.0.0.23 (Android 14 · Chrome)",
                                                 "📱 Téléphone connecté : 127.0.0.24 (Android 13 · Firefox)"}));

    const auto seen = ctx.phones->recent(1700000000.25, 60.0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, "127.0.0.23");
    EXPECT_EQ(seen[1].address, "127.0.0.24");
    EXPECT_EQ(seen[1].summary, "Android 13 · Firefox");
    // The clock stood still, so both phones were seen at 1700000000.25. Sixty seconds later their
    // age equals the window exactly, and that already counts as too old.
    EXPECT_TRUE(ctx.phones->recent(1700000060.25, 60.0).empty()) << "a minute later, none is recent";
}

TEST_F(ServerFrame, UnknownPathsAndWrongMethods) {
    const auto missing = http_get(url("/nulle-part?token=" + TOKEN));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(http_get(url("/ping/?token=" + TOKEN)).status, 404);  // paths match exactly

    // The path exists and the token is right, so the method alone is at fault: the answer is 405
    // rather than 404, and its Allow header must name GET.
    const auto wrong_method = http_request("POST", url("/ping?token=" + TOKEN), "x");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_NE(wrong_method.header("allow").find("GET"), std::string::npos);
    EXPECT_EQ(http_request("DELETE", url("/?token=" + TOKEN)).status, 405);

    // HEAD is answered as the GET of the same page would be, but without the body.
    const auto head = http_request("HEAD", url("/?token=" + TOKEN));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_F(ServerFrame, MissingPageIsAServerError) {
    // The server is already running when the page goes, so the 500 shows that the page is not held
    // in memory from the start.
    fs::remove(tmp / "templates" / "index.html");
    const auto r = http_get(url("/?token=" + TOKEN));
    EXPECT_EQ(r.status, 500);
    // A wrong token is still refused first.
    EXPECT_EQ(http_get(url("/?token=x")).status, 403);
}

TEST_F(ServerFrame, MalformedRequestsGetTheirStatusAndTheServerGoesOn) {
    struct Case {
        std::string request;
        std::string status_line;
    };
    // 2 MiB in a single header, meant to exceed what the server accepts and draw a 431 even though
    // the token is right.
    const std::string big_header(2 * 1024 * 1024, 'a');
    const Case cases[] = {
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /ping?token=%4 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /ping?token=a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header + "\r\n\r\n", "HTTP/1.1 431"},
    };
    // The first three fail in decoding: "%zz" is not hexadecimal, "%4" lacks its second digit and
    // "%00" decodes to a NUL. Only the beginning of a reply goes into a failure message, to keep
    // it readable.
    for (const Case& c : cases) {
        const std::string reply = raw_exchange(server->port(), c.request);
        EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << reply.substr(0, 80);
    }
    EXPECT_EQ(http_get(url("/ping?token=" + TOKEN)).status, 200);
}

// Framing the server can't honour gets one plain answer at once: never two answers stacked on
// one connection, never a wait for the connection time-out.
TEST_F(ServerFrame, UnusableBodyFramingIsAnsweredOnceAndAtOnce) {
    struct Case {
        std::string head;  // the request line is added in front
        std::string status_line;
    };
    const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
    const Case cases[] = {
        {multipart + "Content-Length: 18446744073709551615\r\n", "HTTP/1.1 413"},  // 2^64 - 1
        // Lengths the HTTP library refuses itself, before any code of ours sees the request.
        {multipart + "Content-Length: 18446744073709551616\r\n", "HTTP/1.1 413"},  // 2^64
        {multipart + "Content-Length: 99999999999999999999999\r\n", "HTTP/1.1 413"},
        {multipart + "Content-Length: abc\r\n", "HTTP/1.1 400"},
        {multipart + "Content-Length: -1\r\n", "HTTP/1.1 400"},
        {multipart + "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501"},
        {multipart + "Transfer-Encoding: gzip\r\n", "HTTP/1.1 501"},
        {multipart + "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 501"},
        {multipart + "Transfer-Encoding: identity\r\n", "HTTP/1.1 501"},
        {multipart + "Transfer-Encoding: x-unknown\r\n", "HTTP/1.1 501"},
    };
    // Every head goes to a route that takes a body and to one that doesn't, since the framing has
    // to be refused in both. The explicit std::string gives the two elements one type, without
    // which the braced list would not compile.
    for (const std::string& target : {std::string("/upload"), "/ping?token=" + TOKEN}) {
        for (const Case& c : cases) {
            const std::string what = target + " " + c.head;
            const std::string method = target == "/upload" ? "POST " : "GET ";
            const auto started = std::chrono::steady_clock::now();
            const std::string reply =
                raw_exchange(server->port(), method + target + " HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n", 5000);
            EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << what << reply.substr(0, 80);
            // Counts each "HTTP/1." in the whole reply. A server that refused the framing and then
            // took the leftover bytes for another request would give 2.
            std::size_t answers = 0;
            for (auto pos = reply.find("HTTP/1."); pos != std::string::npos; pos = reply.find("HTTP/1.", pos + 1))
                ++answers;
            EXPECT_EQ(answers, 1u) << what << reply;
            // Well under the connection time-out (30 s): the answer didn't wait for it.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << what;
        }
    }
    EXPECT_EQ(http_get(url("/ping?token=" + TOKEN)).status, 200);
}

TEST_F(ServerFrame, ConnectionStaysOpenForTheNextRequest) {
    // A page loading many pictures reuses its connection: two requests on one socket both get
    // their answer.
    const std::string ping = "GET /ping?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\n";
    // Both requests leave in one string, the second without waiting for the first answer. Only the
    // second asks for the close, so a server that hung up after one answer would give a count of
    // 1.
    const std::string reply = raw_exchange(server->port(), ping + "\r\n" + ping + "Connection: close\r\n\r\n");
    std::size_t answers = 0;
    for (auto pos = reply.find("HTTP/1.1 200"); pos != std::string::npos; pos = reply.find("HTTP/1.1 200", pos + 1))
        ++answers;
    EXPECT_EQ(answers, 2u) << reply;
}

TEST_F(ServerFrame, TakenPortIsReported) {
    // The fixture's server holds this port throughout, so the second one can't bind it. start()
    // has to return false with a message for the user, not throw or pretend to listen.
    HttpServerOptions opt;
    opt.bind_address = "127.0.0.1";
    opt.port = server->port();
    HttpServer second(make_router(ctx), opt);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace plovarin
