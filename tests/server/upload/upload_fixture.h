#pragma once

// The upload tests' fixture: the real server on a loopback port, receiving into a temporary
// reception folder, its clock at 2023-11-14 22:13:20 UTC in the time zone CET; and the forms the
// tests send, whole or in slices.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_text.h"
#include "core/paths.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/loopback_server.h"
#include "server/routes.h"
#include "server/upload/sliced_uploads.h"
#include "server/upload/upload_route.h"
#include "support/test_support.h"

namespace plovarin::upload_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MultipartPart;

const std::string TOKEN = "Tok3n-_abcdefghijklmno";
// 1700000000 s is 2023-11-14 22:13:20 UTC; the tests run in UTC+1 without summer time, so a
// stamp in UTC would show.
const char* const TEST_TZ = "CET-1";
const std::string STAMP = "20231114_231320";
const std::string BOUNDARY = "----plovarinboundary";

using test::field;
using test::file;

// A multipart body built by hand, for what curl would not send.
inline std::string part_bytes(const std::string& name, const std::string& value, const char* filename = nullptr) {
    std::string s = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) s += std::string("; filename=\"") + filename + "\"\r\nContent-Type: application/octet-stream";
    return s + "\r\n\r\n" + value + "\r\n";
}
inline std::string body_end() { return "--" + BOUNDARY + "--\r\n"; }

inline std::string request_head(std::size_t content_length) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           BOUNDARY + "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

using test::eventually;
using test::RawClient;

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        state.set_reception_folder(reception);
        ctx.token = TOKEN;
        ctx.state = &state;
        ctx.clock = &clock;
        ctx.post_log = [this](std::string line) {
            std::lock_guard lock(log_mutex);
            log.push_back(std::move(line));
        };
        start_server(HttpServerOptions{});
    }

    void TearDown() override { server.reset(); }

    void start_server(HttpServerOptions opt) {
        server.reset();
        server = test::loopback_server(ctx, opt);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    std::string url(const std::string& target = "/upload") const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + target;
    }

    test::HttpResult post(const std::vector<MultipartPart>& parts) { return test::http_post_multipart(url(), parts); }

    // Sends a hand-built multipart body and returns the status and JSON of the answer.
    std::pair<int, json> post_raw(const std::string& body) {
        const std::string reply = test::raw_exchange(server->port(), request_head(body.size()) + body);
        return parse_reply(reply);
    }

    static std::pair<int, json> parse_reply(const std::string& reply) {
        if (reply.size() < 12) return {0, json()};
        const int status = test::status_of(reply);
        const auto body_at = reply.find("\r\n\r\n");
        return {status, json::parse(reply.substr(body_at + 4), nullptr, false)};
    }

    // Every entry of the reception folder, hidden ones included, sorted.
    std::vector<std::string> entries() const { return test::entries(reception); }

    std::string saved(const std::string& name) const { return test::read_file(reception / path_from_utf8(name)); }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex);
        return log;
    }

    bool flag_up() const { return state.snapshot().transfer_in_progress; }

    test::TempDir tmp;
    fs::path reception = tmp.path() / "Réception" / "Téléphone";  // made on demand, with its parents
    SharedState state;
    test::FixedClock clock{std::chrono::system_clock::from_time_t(1700000000)};
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;
    std::mutex log_mutex;
    std::vector<std::string> log;

private:
    test::ScopedTimeZone time_zone_{TEST_TZ};  // the saved names' stamps are read in this zone
};

// ---- Files sent in slices ----

const std::string UPLOAD_ID = "Zq3-x_9aKd0PfLw2";

// One slice request as the page sends it: the token, the slice's fields, then the file.
inline std::vector<MultipartPart> slice_parts(const std::string& id, std::uint64_t offset, std::uint64_t total,
                                              std::string bytes, const std::string& name = "clip.mp4") {
    return {field("token", TOKEN), field("upload_id", id), field("offset", std::to_string(offset)),
            field("total", std::to_string(total)), file(name, std::move(bytes))};
}

// The same, framed by hand, with the form's end left off when `cut`.
inline std::string slice_body(const std::string& id, std::uint64_t offset, std::uint64_t total,
                              const std::string& bytes, bool cut) {
    std::string body = part_bytes("token", TOKEN) + part_bytes("upload_id", id) +
                       part_bytes("offset", std::to_string(offset)) + part_bytes("total", std::to_string(total));
    if (!cut) return body + part_bytes("files[]", bytes, "clip.mp4") + body_end();
    return body + "--" + BOUNDARY +
           "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"clip.mp4\"\r\n\r\n" + bytes;
}

}  // namespace plovarin::upload_test
