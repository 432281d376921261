// The upload route fed any multipart body, through a real server on a loopback port: the
// request's end (answer sent, client gone) is where the clean-up happens. After each request: nothing but finished
// files, directly in the reception folder; no temporary file left; the transfer flag down.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/shared_state.h"
#include "fuzz_check.h"
#include "server/http/http_server.h"
#include "server/routes.h"
#include "server/upload/upload_route.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace plovarin;
using namespace std::chrono_literals;

const std::string BOUNDARY = "plovarinfuzz";

struct World {
    test::TempDir root;
    test::FixedClock clock;
    SharedState state;
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;

    World() {
        fs::create_directories(root / "send");
        state.set_send_folder(root / "send");
        state.set_reception_folder(root / "reception");
        ctx.token = "t";
        ctx.state = &state;
        ctx.clock = &clock;
        HttpServerOptions options;
        options.bind_address = "127.0.0.1";
        options.port = 0;
        options.max_body = 1024 * 1024;
        options.connection_timeout_s = 5;
        server = std::make_unique<HttpServer>(make_router(ctx), options);
        std::string error;
        if (!server->start(error)) {
            std::fprintf(stderr, "server did not start: %s\n", error.c_str());
            std::abort();
        }
    }
    ~World() { server->stop(); }
};

// Sends the request and reads until the server closes the connection.
void exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    std::size_t off = 0;
    while (off < request.size()) {
        const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server answered early and closed
        off += static_cast<std::size_t>(n);
    }
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // A complete request must get its answer: a server that sits on it is a finding.
        FUZZ_CHECK(left > 0);
        if (::poll(&p, 1, left) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
}

void check_and_clear(World& w) {
    // The flag may still be up for the moment between the answer and the request's end.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (w.state.snapshot().transfer_in_progress) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(1ms);
    }
    for (const auto& e : fs::directory_iterator(w.root.path())) {
        const std::string name = e.path().filename().string();
        FUZZ_CHECK(name == "send" || name == "reception");
    }
    FUZZ_CHECK(fs::is_empty(w.root / "send"));
    const fs::path reception = w.root / "reception";
    if (!fs::exists(reception)) return;
    for (const auto& e : fs::directory_iterator(reception)) {
        const std::string name = e.path().filename().string();
        FUZZ_CHECK(e.is_regular_file() && !e.is_symlink());
        FUZZ_CHECK(name.rfind(UPLOAD_TEMP_PREFIX, 0) != 0);
        FUZZ_CHECK(name.size() <= 255);
        fs::remove(e.path());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const std::string_view body = fuzz::as_text(data, size);
    std::string request =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        BOUNDARY + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    exchange(world.server->port(), request);
    check_and_clear(world);
    return 0;
}
