#pragma once

// A real server on a loopback port whose send folder is a temporary folder, for the tests of
// the send-folder routes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/paths.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/loopback_server.h"
#include "server/routes.h"
#include "support/test_support.h"

namespace plovarin::test {

inline const std::string SEND_TOKEN = "Envoi-_abcdefghijklmno";

class SendServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(send);
        ctx.token = SEND_TOKEN;
        ctx.templates_dir = tmp.path();
        ctx.state = &state;
        state.set_send_folder(send);
        server = test::loopback_server(ctx, options);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    // `path` is sent as given; `query` is added after the token.
    std::string url(const std::string& path, const std::string& query = {}) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path + "?token=" + SEND_TOKEN + query;
    }

    // A file of the send folder, named in UTF-8.
    std::filesystem::path put(const std::string& utf8_name, const std::string& bytes) const {
        const auto p = send / path_from_utf8(utf8_name);
        write_file(p, bytes);
        return p;
    }

    HttpServerOptions options;  // a fixture may change them before SetUp
    TempDir tmp;
    std::filesystem::path send = tmp.path() / "envoi";
    SharedState state;
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;
};

// Bytes that don't compress, so archive sizes and timings mean something.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Percent-encodes everything but unreserved characters and "/", as a browser sends a path.
inline std::string url_path(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace plovarin::test
