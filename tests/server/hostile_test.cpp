// Clients that don't play by the rules, against the real server on a loopback port: slow or
// stalled ones, too many, oversized heads, ambiguous bodies, paths that try to leave the send
// folder, and a flood of wrong tokens.

#ifndef _WIN32  // tuned against Linux sockets; the Windows build runs the ordinary server tests

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/loopback_server.h"
#include "server/routes.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TOKEN = "H0stile-_abcdefghijklmn";

using test::RawClient;

struct Received {
    std::string bytes;
    bool closed = false;  // the server ended the connection (FIN or reset)
};
// Everything until the server closes, or until it stays silent for `ms`.
Received read_until_close(RawClient& s, int ms) {
    Received r;
    r.bytes = s.read(std::string::npos, ms, &r.closed);
    return r;
}

// An absolute path as one path segment, its separators escaped.
std::string escaped_slashes(const fs::path& p) {
    std::string out;
    for (const char ch : path_to_utf8(p)) out += ch == '/' ? std::string("%2F") : std::string(1, ch);
    return out;
}

using test::status_of;

// Names, sizes and times of everything under `root`, to show that nothing was touched.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code e;
        const auto size = it->is_regular_file(e) ? it->file_size(e) : 0;
        out[path_to_utf8(it->path().lexically_relative(root))] =
            std::to_string(size) + "@" + std::to_string(it->last_write_time(e).time_since_epoch().count());
    }
    return out;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(send);
        fs::create_directories(reception);
        test::write_file(send / "photo.jpg", "inside the send folder");
        test::write_file(tmp / "secret.jpg", "SECRET outside the send folder");
        test::write_file(tmp / "index.html", "<html>page</html>");
        state.set_send_folder(send);
        state.set_reception_folder(reception);
        ctx.token = TOKEN;
        ctx.templates_dir = tmp.path();
        ctx.state = &state;
        ctx.clock = &clock;
        ctx.post_log = [this](std::string line) {
            std::lock_guard lock(log_mutex);
            log.push_back(std::move(line));
        };
    }

    void start(HttpServerOptions opt) {
        server.reset();
        server = test::loopback_server(ctx, opt);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }
    // Short timeouts keep the waits of these tests to a few seconds.
    void start_quick() {
        HttpServerOptions opt;
        opt.connection_timeout_s = 2;
        opt.token_timeout_s = 2;
        start(opt);
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + target;
    }
    std::string ping_url() const { return url("/ping?token=" + TOKEN); }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex);
        return log;
    }

    // A crowd of `total` connections kept by `hold` from a thread of its own, the phone's ten pings
    // among them once each connection was made at least once: how many the phone had answered
    // within `answer_ms`. `hold(connection, i, round)` keeps connection i (a byte, or silence) and
    // makes it again when the server cut it or never took it, true when it made one.
    using Hold = std::function<bool(std::unique_ptr<RawClient>&, std::size_t, int)>;
    int phone_pings_among(std::size_t total, const Hold& hold, int answer_ms) {
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> opened{0};
        std::thread crowd([&] {
            std::vector<std::unique_ptr<RawClient>> conns(total);
            for (int round = 0; !stop; ++round) {
                for (std::size_t i = 0; i < total && !stop; ++i)
                    if (hold(conns[i], i, round)) ++opened;
                std::this_thread::sleep_for(100ms);
            }
        });
        const auto wait_until = std::chrono::steady_clock::now() + 20s;
        while (opened < total && std::chrono::steady_clock::now() < wait_until) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_GE(opened, total);
        int served = 0;
        for (int i = 0; i < 10; ++i) {
            const std::string reply = test::raw_exchange(
                server->port(), "GET /ping?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                answer_ms);
            if (status_of(reply) == 200) ++served;
            std::this_thread::sleep_for(100ms);
        }
        stop = true;
        crowd.join();
        return served;
    }

    test::TempDir tmp;
    fs::path send = tmp / "envoi";
    fs::path reception = tmp / "reception";
    SharedState state;
    test::FixedClock clock;
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

// A head trickled a byte at a time never completes, however often bytes arrive, and a body
// that stops arriving is given up; neither holds up anyone else meanwhile.
TEST_F(Hostile, SlowAndStalledClientsAreDroppedWhileOthersAreServed) {
    start_quick();

    std::atomic<bool> slow_dropped{false};
    std::thread slowloris([&] {
        RawClient s(server->port());
        const std::string head = "GET /ping?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\n" + std::string(4000, 'X');
        // A byte every 100 ms: never silent long enough for an idle timeout. Given up after
        // four times the connection timeout.
        const auto give_up = std::chrono::steady_clock::now() + 8s;
        for (char ch : head) {
            if (!s.send_all(std::string(1, ch)) || s.readable(100)) {
                const auto r = read_until_close(s, 5000);
                slow_dropped = r.closed && r.bytes.empty();
                return;
            }
            if (std::chrono::steady_clock::now() > give_up) return;
        }
    });

    RawClient stalled(server->port());
    ASSERT_TRUE(stalled.connected());
    const std::string boundary = "b0undary";
    ASSERT_TRUE(
        stalled.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                         "\r\nContent-Length: 100000\r\n\r\n--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + TOKEN + "\r\n--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"half.jpg\"\r\n\r\n" +
                         std::string(5000, 'h')));

    // While both hang on, the heartbeat answers.
    for (int i = 0; i < 5; ++i) {
        const auto r = test::http_get(ping_url());
        EXPECT_EQ(r.status, 200) << r.error;
        std::this_thread::sleep_for(200ms);
    }

    const auto stalled_end = read_until_close(stalled, 15000);
    EXPECT_TRUE(stalled_end.closed);
    slowloris.join();
    EXPECT_TRUE(slow_dropped);

    // The half-sent file left nothing behind and the transfer flag came down.
    EXPECT_TRUE(tree(reception).empty());
    EXPECT_FALSE(state.snapshot().transfer_in_progress);
    EXPECT_EQ(test::http_get(ping_url()).status, 200);
}

TEST_F(Hostile, ConnectionsOverTheLimitAreRefusedUntilOthersClose) {
    HttpServerOptions opt;
    opt.connection_limit = 4;
    start(opt);  // the usual timeout: the held connections must outlast the checks

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(held.back()->connected());
        ASSERT_TRUE(held.back()->send_all("GET /ping?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\n"));
    }
    // Connections are taken one at a time in the order they came: the next one is over the limit,
    // and as it comes from the same address as those held, none of them makes room for it.

    // The extra client is closed at once, with no answer and no wait.
    {
        RawClient extra(server->port());
        if (extra.connected()) {
            extra.send_all("GET /ping?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\n\r\n");
            const auto r = read_until_close(extra, 5000);
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(r.bytes, "");
        }
    }
    const auto refused = test::http_get(ping_url());
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.error, "");

    // The held clients finish their requests and are answered normally.
    for (auto& s : held) {
        ASSERT_TRUE(s->send_all("Connection: close\r\n\r\n"));
        EXPECT_EQ(status_of(read_until_close(*s, 5000).bytes), 200);
    }
    held.clear();

    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        served = test::http_get(ping_url()).status == 200;
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

// Strangers without the token, from a few machines, holding more connections than the server
// keeps, can't keep the phone out: they trickle heads or bodies, or say nothing at all, and come
// back at once whenever they are cut or turned away, as scanners on the Internet do. Each of
// the phone's requests comes on a new connection and is answered all the same.
TEST_F(Hostile, StrangersFillingTheTableCannotLockThePhoneOut) {
    const std::string boundary = "b0undary";
    // Four ways to hold a connection without the token: an upload whose token field never ends,
    // a head that never ends, silence, and a body sent to a route that reads none (refused at
    // once, so that one keeps coming back).
    const std::string starts[] = {
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
            "\r\nContent-Length: 524288000\r\n\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ",
        "",
        "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n",
    };
    struct Case {
        const char* what;
        int addresses;  // 127.0.0.2 and on
        int per_address;
    };
    // Both hold more connections than the server keeps.
    const Case cases[] = {
        {"one machine", 1, 300},
        {"three machines", 3, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(HttpServerOptions{});  // the usual table and time limits: the table is what is fought over
        const std::size_t total = static_cast<std::size_t>(c.addresses * c.per_address);
        std::vector<std::string> sources;
        for (int a = 0; a < c.addresses; ++a) sources.push_back("127.0.0." + std::to_string(a + 2));
        const auto hold = [&](std::unique_ptr<RawClient>& s, std::size_t i, int) {
            const std::size_t kind = i % std::size(starts);
            // Still held: trickle a byte, or keep silent.
            if (s && !s->readable(0) && (starts[kind].empty() || s->send_all("x"))) return false;
            // Cut by the server, or never taken: come back at once.
            s = std::make_unique<RawClient>(server->port(), sources[i % sources.size()].c_str());
            return s->connected() && s->send_all(starts[kind]);
        };
        // However busy the machine: an answer, and one that came well before any stranger's 10 s
        // to show the token ran out, so it didn't wait for a stranger to be cut.
        EXPECT_EQ(phone_pings_among(total, hold, 5000), 10);
    }
}

TEST_F(Hostile, OnlyUploadsThatShowTheTokenMayTakeTheirTime) {
    start_quick();  // 2 s for a head, and for a stranger's whole connection
    const std::string boundary = "b0undary";
    const auto head = [&](std::size_t length) {
        return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" +
               boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const std::string content(40, 'c');
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + TOKEN +
                             "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"lent.jpg\"\r\n\r\n" +
                             content + "\r\n--" + boundary + "--\r\n";
    // Both send a byte every 100 ms, never silent for long; the file takes 4 s to arrive.
    const auto trickle = [](RawClient& s, const std::string& bytes, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (!s.send_all(bytes.substr(i, 1)) || s.readable(0)) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };

    std::atomic<bool> stranger_cut{false};
    std::thread stranger([&] {
        RawClient s(server->port(), "127.0.0.2");
        const std::string wrong =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + std::string(200, 'x');
        if (!s.send_all(head(100000)) || trickle(s, wrong, 0, wrong.size())) return;
        stranger_cut = read_until_close(s, 5000).closed;
    });

    RawClient phone(server->port());
    ASSERT_TRUE(phone.connected());
    ASSERT_TRUE(phone.send_all(head(body.size())));
    // The token and the part's head go at once; the file's bytes then come slowly.
    const std::size_t from = body.find(content);
    ASSERT_TRUE(phone.send_all(body.substr(0, from)));
    EXPECT_TRUE(trickle(phone, body, from, from + content.size()));
    ASSERT_TRUE(phone.send_all(body.substr(from + content.size())));
    const auto reply = read_until_close(phone, 5000);
    EXPECT_EQ(status_of(reply.bytes), 200) << reply.bytes;

    stranger.join();
    EXPECT_TRUE(stranger_cut);
    const auto saved = tree(reception);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.begin()->second.substr(0, 3), "40@");
}

// An upload that showed the token: its head and body up to the file's first byte, for a file
// of `size` bytes; upload_tail ends the body.
std::string upload_start(const std::string& name, std::size_t size) {
    const std::string boundary = "b0undary";
    const std::string fields =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + TOKEN + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"" + name + "\"\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" +
           boundary + "\r\nContent-Length: " + std::to_string(fields.size() + size + tail.size()) + "\r\n\r\n" + fields;
}
const std::string upload_tail = "\r\n--b0undary--\r\n";

// A body must keep coming at 240 bytes a second on average once its first 5 s have passed,
// token shown or not: a trickle is cut, a slow but steady upload and one whose link stalls
// for a while after sending much are not.
TEST_F(Hostile, UploadsTricklingBelowTheMinimumRateAreCut) {
    start(HttpServerOptions{});  // the usual limits: 30 s of silence allowed, 5 s of grace
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t piece;                // bytes sent at a time
        std::chrono::milliseconds every;  // between two pieces
        std::size_t stall_after;          // bytes after which the link stalls...
        std::chrono::milliseconds stall;  // ...for so long
        bool cut;
    };
    const Case cases[] = {
        // Cut after 5 s; 25 s is a generous wait, still below the silence allowed.
        {"a byte a second", 100000, 1, 1000ms, 0, 0ms, true},
        {"4 KiB a second for 10 s", 40960, 512, 125ms, 0, 0ms, false},
        {"64 KiB, then 8 s of nothing", 98304, 65536, 100ms, 65536, 8000ms, false},
    };
    std::vector<std::thread> clients;
    std::vector<int> outcome(std::size(cases), -1);  // 1 cut, 0 answered, -1 neither
    std::vector<std::string> answers(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.emplace_back([&, i] {
            const Case& c = cases[i];
            RawClient s(server->port());
            if (!s.send_all(upload_start("lent" + std::to_string(i) + ".jpg", c.size))) return;
            const auto give_up = std::chrono::steady_clock::now() + 25s;
            for (std::size_t sent = 0; sent < c.size && std::chrono::steady_clock::now() < give_up;) {
                const std::size_t n = std::min(c.piece, c.size - sent);
                if (!s.send_all(std::string(n, 'l')) || s.readable(0)) {
                    outcome[i] = read_until_close(s, 5000).closed ? 1 : -1;
                    return;
                }
                sent += n;
                std::this_thread::sleep_for(c.stall_after && sent == c.stall_after ? c.stall : c.every);
            }
            if (!s.send_all(upload_tail)) return;
            const auto r = read_until_close(s, 5000);
            answers[i] = r.bytes;
            outcome[i] = status_of(r.bytes) == 200 ? 0 : -1;
        });
    }
    for (auto& t : clients) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(outcome[i], cases[i].cut ? 1 : 0) << answers[i];
    }
    // What was cut left nothing behind; the others arrived whole.
    const auto saved = tree(reception);
    std::vector<std::string> sizes;
    for (const auto& [name, size_time] : saved) sizes.push_back(size_time.substr(0, size_time.find('@')));
    EXPECT_EQ(sizes, (std::vector<std::string>{"40960", "98304"}));
}

// Uploads that showed the token, trickling and coming back at once whenever they are cut or
// turned away, from one machine or ten: together they could hold every place, but one address
// holds its share only, and the phone, from another, is served every time.
TEST_F(Hostile, TokenHoldersTricklingCannotLockThePhoneOut) {
    struct Case {
        const char* what;
        int addresses;  // 127.0.0.2 and on
    };
    const Case cases[] = {{"one machine", 1}, {"ten machines", 10}};
    const std::size_t total = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(HttpServerOptions{});
        const auto hold = [&](std::unique_ptr<RawClient>& s, std::size_t i, int round) {
            // Still held: a byte a second.
            if (s && !s->readable(0) && (round % 10 != 0 || s->send_all("t"))) return false;
            s = std::make_unique<RawClient>(server->port(), ("127.0.0." + std::to_string(2 + i % c.addresses)).c_str());
            return s->connected() && s->send_all(upload_start("t.jpg", 100000000));
        };
        // 2 s is a generous wait for an answer on loopback, not a measure of speed.
        EXPECT_EQ(phone_pings_among(total, hold, 2000), 10);
    }
}

// The head fills the connection's fixed memory pool, the server answers and hangs up: it never
// reads on into hundreds of megabytes.
TEST_F(Hostile, HugeHeadsAreRefusedAfterABoundedRead) {
    start_quick();
    struct Case {
        const char* what;
        std::string start;
        int status;
    };
    const Case cases[] = {
        {"header line", "GET /ping?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\nX-Long: ", 431},
        {"request line", "GET /ping?token=" + TOKEN + "&pad=", 414},
    };
    const std::size_t LIMIT = 300u << 20;
    const std::string chunk(64 * 1024, 'a');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient s(server->port());
        ASSERT_TRUE(s.connected());
        std::size_t sent = 0;
        bool ok = s.send_all(c.start);
        while (ok && sent < LIMIT && !s.readable(0)) {
            ok = s.send_all(chunk);
            if (ok) sent += chunk.size();
        }
        const auto r = read_until_close(s, 5000);
        // The pool is 1 MiB; what the socket buffers hold on top of it is well under 16 MiB.
        EXPECT_LT(sent, 16u << 20);
        EXPECT_EQ(status_of(r.bytes), c.status) << r.bytes.substr(0, 200);
        EXPECT_TRUE(r.closed);
    }
    EXPECT_EQ(test::http_get(ping_url()).status, 200);
}

// A body whose end two parsers could place differently is not read at all.
TEST_F(Hostile, AmbiguousBodyLengthsAreBadRequests) {
    start_quick();
    const std::string boundary = "b0undary";
    const std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + TOKEN + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"a.jpg\"\r\n\r\nA\r\n--" + boundary + "--\r\n";
    const std::string chunked = [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    }();
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    const std::string cl = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"length and chunked", head + cl + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
        {"chunked and length", head + "Transfer-Encoding: chunked\r\n" + cl + "\r\n" + chunked},
        {"two lengths", head + cl + "Content-Length: 5\r\n\r\n" + body},
        {"two equal lengths", head + cl + cl + "\r\n" + body},
        {"two encodings", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
        {"GET with both", "GET /ping?token=" + TOKEN +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    const double ping_before = state.snapshot().last_ping_time;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = test::raw_exchange(server->port(), c.request);
        EXPECT_EQ(status_of(reply), 400) << reply.substr(0, 300);
    }
    EXPECT_TRUE(tree(reception).empty());
    EXPECT_EQ(state.snapshot().last_ping_time, ping_before);
    EXPECT_TRUE(log_lines().empty());
}

// However the name is spelled, only files of the send folder come out.
TEST_F(Hostile, PathsNeverLeaveTheSendFolder) {
    start_quick();
    const std::vector<std::string> targets = {
        "/download/..%2Fsecret.jpg",
        "/download/%2E%2E%2Fsecret.jpg",
        "/download/..%5Csecret.jpg",
        "/download/../secret.jpg",
        "/download/%2E%2E/secret.jpg",
        "/download/%C0%AE%C0%AE%2Fsecret.jpg",
        "/download/%C0%AE%C0%AE%C0%AFsecret.jpg",
        "/download/%E0%80%AE%E0%80%AE%2Fsecret.jpg",
        "/download/..%252Fsecret.jpg",
        "/download/secret.jpg%00.jpg",
        "/download/%00",
        "/download/" + escaped_slashes(tmp / "secret.jpg"),
        "/download-pc-file/..%2F..%2F..%2F..%2Fetc%2Fpasswd",
        "/download-pc-file/%2Fetc%2Fpasswd",
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        const std::string sep = t.find('?') == std::string::npos ? "?" : "&";
        const std::string reply = test::raw_exchange(
            server->port(), "GET " + t + sep + "token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const int status = status_of(reply);
        EXPECT_TRUE(status == 400 || status == 404) << reply.substr(0, 300);
        EXPECT_EQ(reply.find("SECRET"), std::string::npos);
        EXPECT_EQ(reply.find("root:"), std::string::npos);
    }
    // A raw NUL inside the request line.
    const std::string nul =
        test::raw_exchange(server->port(), std::string("GET /download/secret.jpg\0.jpg?token=", 37) + TOKEN +
                                               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(nul.find("SECRET"), std::string::npos);
    if (!nul.empty()) {
        EXPECT_GE(status_of(nul), 400) << nul.substr(0, 300);
    }

    // The control: the same server does hand out the folder's own file.
    const auto inside = test::http_get(url("/download/photo.jpg?token=" + TOKEN));
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, "inside the send folder");
}

// Wrong tokens, a thousand times over every route: 403 each time, no log line, no change on
// disk or in the status, and no token in any answer or on the standard streams.
TEST_F(Hostile, AThousandWrongTokensChangeNothing) {
    start_quick();
    const auto reception_before = tree(reception);
    const auto send_before = tree(send);
    const double ping_before = state.snapshot().last_ping_time;

    const std::vector<std::string> wrong = {
        "",
        "x",
        TOKEN.substr(0, TOKEN.size() - 1),
        TOKEN + "x",
        "h0stile-_abcdefghijklmn",  // case differs
        " " + TOKEN,
        TOKEN + "%20",
    };
    std::vector<std::string> bodies;
    std::atomic<bool> raised{false};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            if (state.snapshot().transfer_in_progress) raised = true;
            std::this_thread::sleep_for(1ms);
        }
    });

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int forbidden = 0;
    int total = 0;
    for (int i = 0; total < 1000; ++i) {
        const std::string& w = wrong[static_cast<std::size_t>(i) % wrong.size()];
        const std::string q = "?token=" + w;
        test::HttpResult r;
        switch (i % 7) {
            case 0:
                r = test::http_get(url("/" + q));
                break;
            case 1:
                r = test::http_get(url("/ping" + q));
                break;
            case 2:
                r = test::http_get(url("/list-files" + q));
                break;
            case 3:
                r = test::http_get(url("/download/photo.jpg" + q));
                break;
            case 4:
                r = test::http_get(url("/download-all" + q));
                break;
            case 5:
                r = test::http_post_multipart(url("/upload"),
                                              {{"token", w, {}, false}, {"files[]", "data", "evil.jpg", true}});
                break;
            default:
                // The token as a form field comes first; one sent later does not count.
                r = test::http_post_multipart(url("/upload"),
                                              {{"files[]", "data", "evil.jpg", true}, {"token", TOKEN, {}, false}});
                break;
        }
        ++total;
        if (r.status == 403) ++forbidden;
        bodies.push_back(r.body);
    }
    // Answers that do succeed or fail for other reasons carry no token either.
    bodies.push_back(test::http_get(url("/download/missing.jpg?token=" + TOKEN)).body);
    bodies.push_back(test::http_get(url("/nowhere?token=" + TOKEN)).body);
    bodies.push_back(test::http_request("DELETE", url("/ping?token=" + TOKEN)).body);
    bodies.push_back(test::http_get(url("/download/%ZZ?token=" + TOKEN)).body);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    watching = false;
    watcher.join();

    EXPECT_EQ(forbidden, 1000);
    EXPECT_FALSE(raised);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(tree(reception), reception_before);
    EXPECT_EQ(tree(send), send_before);
    EXPECT_EQ(state.snapshot().last_ping_time, ping_before);
    for (const auto& b : bodies) EXPECT_EQ(b.find(TOKEN), std::string::npos) << b.substr(0, 200);
    EXPECT_EQ(out.find(TOKEN), std::string::npos);
    EXPECT_EQ(err.find(TOKEN), std::string::npos);
}

}  // namespace
}  // namespace plovarin

#endif  // _WIN32
