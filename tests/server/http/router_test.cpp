// The router on its own: which route a method and a decoded path reach, what the rest of a
// `<path:...>` pattern gives, and the 404 and 405 cases the frame answers from the match.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server/http/router.h"

namespace plovarin {
namespace {

// The shape of the transfer server's table: exact paths, two patterns, a path with a body
// route and another method beside it.
Router table() {
    Router r;
    const auto named = [](std::string name) { return [name](const Request&) { return text_response(200, name); }; };
    r.add("GET", "/", named("index"));
    r.add("GET", "/list-files", named("list"));
    r.add("GET", "/download/<path:filename>", named("download"));
    r.add("GET", "/download-all", named("all"));
    r.add_body("POST", "/upload", [](const Request&) { return std::unique_ptr<BodyReceiver>(); });
    r.add("GET", "/upload-status", named("status"));
    r.add("DELETE", "/list-files", named("forget"));
    return r;
}

TEST(Router, MatchesMethodsAndPathsAsTheFrameAnswersThem) {
    struct Case {
        const char* method;
        const char* path;
        Router::Match::Kind kind;
        const char* answer;  // the handler's body when found
        const char* param;
        const char* allow;
    };
    const Case cases[] = {
        {"GET", "/", Router::Match::FOUND, "index", "", ""},
        {"HEAD", "/list-files", Router::Match::FOUND, "list", "", ""},  // HEAD is served as GET
        {"DELETE", "/list-files", Router::Match::FOUND, "forget", "", ""},
        // The rest of the path, slashes and all, is the parameter; nothing is no file.
        {"GET", "/download/a.jpg", Router::Match::FOUND, "download", "a.jpg", ""},
        {"GET", "/download/Vacances/été 2023.jpg", Router::Match::FOUND, "download", "Vacances/été 2023.jpg", ""},
        {"GET", "/download/", Router::Match::NOT_FOUND, "", "", ""},
        {"GET", "/download", Router::Match::NOT_FOUND, "", "", ""},
        // An exact path is only itself: no prefix, no trailing slash, no other case.
        {"GET", "/download-all", Router::Match::FOUND, "all", "", ""},
        {"GET", "/download-allx", Router::Match::NOT_FOUND, "", "", ""},
        {"GET", "/list-files/", Router::Match::NOT_FOUND, "", "", ""},
        {"GET", "/List-Files", Router::Match::NOT_FOUND, "", "", ""},
        {"GET", "/upload-status", Router::Match::FOUND, "status", "", ""},
        // A known path under another method: 405 with every method the path takes.
        {"GET", "/upload", Router::Match::METHOD_NOT_ALLOWED, "", "", "POST"},
        {"POST", "/list-files", Router::Match::METHOD_NOT_ALLOWED, "", "", "GET, HEAD, DELETE"},
        {"PUT", "/download/a.jpg", Router::Match::METHOD_NOT_ALLOWED, "", "", "GET, HEAD"},
        {"POST", "/nowhere", Router::Match::NOT_FOUND, "", "", ""},
    };
    const Router router = table();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Router::Match m = router.match(c.method, c.path);
        ASSERT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.allow, c.allow);
        if (c.kind != Router::Match::FOUND) continue;
        ASSERT_NE(m.route, nullptr);
        EXPECT_EQ(m.param, c.param);
        ASSERT_TRUE(m.route->handler);
        EXPECT_EQ(m.route->handler(Request{}).body, c.answer);
    }
}

TEST(Router, ABodyRouteKeepsItsReceiverAndItsTooLargeAnswer) {
    Router r;
    bool made = false;
    r.add_body(
        "POST", "/upload",
        [&](const Request&) {
            made = true;
            return std::unique_ptr<BodyReceiver>();
        },
        [](const Request&) { return text_response(413, "trop"); });
    const Router::Match m = r.match("POST", "/upload");
    ASSERT_EQ(m.kind, Router::Match::FOUND);
    EXPECT_FALSE(m.route->handler);
    ASSERT_TRUE(m.route->body_handler);
    m.route->body_handler(Request{});
    EXPECT_TRUE(made);
    ASSERT_TRUE(m.route->too_large);
    EXPECT_EQ(m.route->too_large(Request{}).status, 413u);
}

TEST(Router, APathPartMustEndThePattern) {
    Router r;
    const auto h = [](const Request&) { return empty_response(200); };
    EXPECT_THROW(r.add("GET", "/download/<path:name>/more", h), std::invalid_argument);
    EXPECT_THROW(r.add("GET", "/download/<path:name", h), std::invalid_argument);
    EXPECT_NO_THROW(r.add("GET", "/download/<path:name>", h));
}

}  // namespace
}  // namespace plovarin
