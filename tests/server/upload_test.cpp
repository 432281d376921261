#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/shared_state.h"
#include "server/http_server.h"
#include "server/loopback_server.h"
#include "server/routes.h"
#include "server/upload.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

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
std::string part_bytes(const std::string& name, const std::string& value, const char* filename = nullptr) {
    std::string s = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) s += std::string("; filename=\"") + filename + "\"\r\nContent-Type: application/octet-stream";
    return s + "\r\n\r\n" + value + "\r\n";
}
std::string body_end() { return "--" + BOUNDARY + "--\r\n"; }

std::string request_head(std::size_t content_length) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           BOUNDARY + "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

using test::eventually;
using test::RawClient;

// Sets (or with nullptr removes) the time zone the C library's local time follows.
void set_tz(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
    tzset();
#endif
}

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) saved_tz_ = tz;
        had_tz_ = tz != nullptr;
        set_tz(TEST_TZ);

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

    void TearDown() override {
        server.reset();
        set_tz(had_tz_ ? saved_tz_.c_str() : nullptr);
    }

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
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(Upload, SavesEachFileUnderItsStampedName) {
    struct Case {
        std::string client_name;
        std::string saved_name;
    };
    const Case cases[] = {
        {"IMG_0001.jpg", "IMG_0001_" + STAMP + ".jpg"},
        {"VID.MP4", "VID_" + STAMP + ".MP4"},
        {"README", "README_" + STAMP},
        {".hidden.png", "hidden_" + STAMP + ".png"},
        {"a.b.c.JPEG", "a.b.c_" + STAMP + ".JPEG"},
        {"写真", "_" + STAMP},
        {"Été à Paris.jpg", "Ete_a_Paris_" + STAMP + ".jpg"},
        {"../../evil.jpg", "evil_" + STAMP + ".jpg"},
        {"..\\..\\bad.jpg", "bad_" + STAMP + ".jpg"},
        {std::string(300, 'x') + ".jpg", ""},  // long: checked below
    };
    std::vector<MultipartPart> parts{field("token", TOKEN)};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        parts.push_back(file(cases[i].client_name, "content " + std::to_string(i)));

    const auto r = post(parts);
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    json answer = json::parse(r.body);
    const json saved_names = answer["files"];
    answer.erase("files");
    EXPECT_EQ(answer, json({{"success", true},
                            {"message", std::to_string(std::size(cases)) + " fichier(s) transféré(s) avec succès"},
                            {"count", std::size(cases)}}));

    std::vector<std::string> expected_log;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string name = cases[i].saved_name;
        if (name.empty()) {
            // The longest name still fits a folder entry and keeps its extension.
            const auto all = entries();
            const auto it =
                std::find_if(all.begin(), all.end(), [](const std::string& n) { return n.rfind("xxxx", 0) == 0; });
            ASSERT_NE(it, all.end());
            name = *it;
            EXPECT_LE(name.size(), 255u);
            EXPECT_EQ(name.substr(name.size() - 20), "_" + STAMP + ".jpg");
        }
        EXPECT_EQ(saved(name), "content " + std::to_string(i)) << name;
        expected_log.push_back("✓ Fichier reçu: " + name);
    }
    EXPECT_EQ(entries().size(), std::size(cases));  // nothing else: no temporary file, nothing outside
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.jpg"));
    EXPECT_EQ(log_lines(), expected_log);
    ASSERT_EQ(saved_names.size(), expected_log.size());
    for (std::size_t i = 0; i < expected_log.size(); ++i)
        EXPECT_EQ("✓ Fichier reçu: " + saved_names[i].get<std::string>(), expected_log[i]);
    EXPECT_FALSE(flag_up());

    // The stamp is the time of saving, taken anew for each request.
    clock.advance(std::chrono::seconds(61));
    ASSERT_EQ(post({field("token", TOKEN), file("IMG_0001.jpg", "later")}).status, 200);
    EXPECT_EQ(saved("IMG_0001_20231114_231421.jpg"), "later");
}

TEST_F(Upload, NeverReplacesAFileWithTheSameName) {
    fs::create_directories(reception);
    test::write_file(reception / ("photo_" + STAMP + ".jpg"), "already there");

    const auto r = post({field("token", TOKEN), file("photo.jpg", "first"), file("photo.jpg", "second")});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["count"], 2);
    EXPECT_EQ(saved("photo_" + STAMP + ".jpg"), "already there");
    EXPECT_EQ(saved("photo_" + STAMP + "_2.jpg"), "first");
    EXPECT_EQ(saved("photo_" + STAMP + "_3.jpg"), "second");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"✓ Fichier reçu: photo_" + STAMP + "_2.jpg",
                                                     "✓ Fichier reçu: photo_" + STAMP + "_3.jpg"}));
    EXPECT_EQ(entries().size(), 3u);
}

TEST_F(Upload, RefusesWithoutTheTokenFirstAndWritesNothing) {
    const std::vector<std::vector<MultipartPart>> bodies = {
        {file("a.jpg", "x"), field("token", TOKEN)},  // the file comes before the token
        {field("token", "wrong"), file("a.jpg", "x")},
        {field("token", TOKEN.substr(0, 21)), file("a.jpg", "x")},
        {file("a.jpg", "x")},
        {field("token", "wrong"), field("token", TOKEN), file("a.jpg", "x")},  // the first value counts
        {},
    };
    for (const auto& parts : bodies) {
        const auto r = post(parts);
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"success", false}, {"message", "Token invalide"}}));
    }
    // The token in the query string does not count.
    const auto q = test::http_post_multipart(url("/upload?token=" + TOKEN), {file("a.jpg", "x")});
    EXPECT_EQ(q.status, 403);
    // Nor does a body that is not a form.
    EXPECT_EQ(test::http_request("POST", url("/upload?token=" + TOKEN), "token=" + TOKEN, {"Content-Type: text/plain"})
                  .status,
              403);

    EXPECT_FALSE(fs::exists(reception));
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, AnswersWhenNoFileIsSaved) {
    // No files[] part at all, as multipart and as a url-encoded form.
    auto r = post({field("token", TOKEN), field("other", "x"), file("a.jpg", "x", "photo")});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), json({{"success", false}, {"message", "Aucun fichier"}}));
    r = test::http_request("POST", url(), "token=" + TOKEN, {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"success", false}, {"message", "Aucun fichier"}}));

    // A form sent with nothing chosen: one files[] part with an empty name, skipped silently.
    const auto [status, answer] = post_raw(part_bytes("token", TOKEN) + part_bytes("files[]", "", "") + body_end());
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, json({{"success", false}, {"message", "Aucun fichier transféré"}, {"errors", json::array()}}));

    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, AFailedWriteLosesOnlyItsOwnFile) {
    ctx.upload_write_fault = [](const std::string& name) {
        return name == "bad.jpg" ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    const auto r = post({field("token", TOKEN), file("one.jpg", "1"), file("bad.jpg", "2"), file("three.jpg", "3")});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body),
              json({{"success", true},
                    {"message", "2 fichier(s) transféré(s) avec succès"},
                    {"count", 2},
                    {"files", {"one_" + STAMP + ".jpg", "three_" + STAMP + ".jpg"}}}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"one_" + STAMP + ".jpg", "three_" + STAMP + ".jpg"}));
    EXPECT_EQ(log_lines().size(), 2u);
    EXPECT_FALSE(flag_up());

    // Every write failing: the errors come back in order, and nothing stays behind.
    ctx.upload_write_fault = [](const std::string&) { return std::make_error_code(std::errc::permission_denied); };
    const auto all = post({field("token", TOKEN), file("x.jpg", "1"), file("", "skipped"), file("y.jpg", "2")});
    EXPECT_EQ(all.status, 400);
    const json answer = json::parse(all.body);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["message"], "Aucun fichier transféré");
    ASSERT_EQ(answer["errors"].size(), 2u) << answer;
    EXPECT_NE(answer["errors"][0].get<std::string>().find("x.jpg"), std::string::npos);
    EXPECT_NE(answer["errors"][1].get<std::string>().find("y.jpg"), std::string::npos);
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, AFolderThatCannotBeMadeIsAServerError) {
    test::write_file(tmp.path() / "a-file", "x");
    state.set_reception_folder(tmp.path() / "a-file" / "inside");
    const auto r = post({field("token", TOKEN), file("a.jpg", "x")});
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, AClientGoneMidFileLeavesOnlyTheFinishedFiles) {
    const std::string done = part_bytes("token", TOKEN) + part_bytes("files[]", "complete", "done.jpg");
    const std::string cut = "--" + BOUNDARY +
                            "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"cut.jpg\"\r\n\r\n" +
                            std::string(200000, 'c');
    {
        RawClient client(server->port());
        ASSERT_TRUE(client.connected());
        client.send_all(request_head(10'000'000) + done + cut);
        // The flag is up while the file is being written.
        EXPECT_TRUE(eventually([&] { return flag_up(); }));
        EXPECT_TRUE(eventually([&] { return entries().size() == 2; }));  // done.jpg and the temporary file
    }
    EXPECT_TRUE(eventually([&] { return !flag_up() && entries().size() == 1; }));
    EXPECT_EQ(entries(), std::vector<std::string>{"done_" + STAMP + ".jpg"});
    EXPECT_EQ(saved("done_" + STAMP + ".jpg"), "complete");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"✓ Fichier reçu: done_" + STAMP + ".jpg"});

    // A body that ends before its closing boundary is cut short too.
    const auto [status, answer] = post_raw(part_bytes("token", TOKEN) + "--" + BOUNDARY +
                                           "\r\nContent-Disposition: form-data; name=\"files[]\"; "
                                           "filename=\"short.jpg\"\r\n\r\nno end");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(entries().size(), 1u);

    // The server goes on.
    EXPECT_EQ(post({field("token", TOKEN), file("after.jpg", "x")}).status, 200);
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, BodyArrivingInSmallPiecesIsSavedWhole) {
    // Reads that end inside a part's first bytes make the post-processor start the part twice.
    std::string content;
    for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
    const std::string body = part_bytes("token", TOKEN) + part_bytes("files[]", content, "first.bin") +
                             part_bytes("files[]", "", "empty.bin") + part_bytes("files[]", content, "last.bin") +
                             body_end();
    const std::string bytes = request_head(body.size()) + body;
    for (std::size_t piece : {1u, 7u, 100u}) {
        RawClient client(server->port());
        ASSERT_TRUE(client.connected());
        for (std::size_t off = 0; off < bytes.size(); off += piece) {
            client.send_all(bytes.substr(off, piece));
            if (piece < 100 && off > bytes.size() - 600) std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (piece == 100) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        const auto [status, answer] = parse_reply(client.read_all());
        EXPECT_EQ(status, 200) << answer;
        EXPECT_EQ(answer["count"], 3) << piece;
        clock.advance(std::chrono::seconds(1));
    }
    for (const auto& name : entries()) {
        if (name.rfind("empty_", 0) == 0)
            EXPECT_EQ(saved(name), "") << name;
        else
            EXPECT_EQ(saved(name), content) << name;
    }
    EXPECT_EQ(entries().size(), 9u);
}

TEST_F(Upload, APartHeaderLongerThanTheParserBufferIsABadRequest) {
    const std::string long_name(70000, 'n');
    const auto [status, answer] =
        post_raw(part_bytes("token", TOKEN) + part_bytes("files[]", "x", long_name.c_str()) + body_end());
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, BodiesOverTheLimitAreRefusedAndLeaveNothing) {
    HttpServerOptions opt;
    opt.max_body = 64 * 1024;
    start_server(opt);
    const std::string body =
        part_bytes("token", TOKEN) + part_bytes("files[]", std::string(100000, 'z'), "big.jpg") + body_end();

    // Announced: refused from the length alone.
    const auto [status, answer] = post_raw(body);
    EXPECT_EQ(status, 413);
    EXPECT_EQ(answer["success"], false);

    // Not announced (chunked): cut once past the limit, with a 413 or a dropped connection.
    std::string chunked =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        BOUNDARY + "\r\n\r\n";
    for (std::size_t off = 0; off < body.size(); off += 8192) {
        const std::string piece = body.substr(off, 8192);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string reply = test::raw_exchange(server->port(), chunked);
    EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 413", 0) == 0) << reply.substr(0, 100);

    EXPECT_TRUE(eventually([&] { return !flag_up() && entries().empty(); })) << entries().size();
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(post({field("token", TOKEN), file("small.jpg", "x")}).status, 200);
}

TEST_F(Upload, TakesThePhonesModificationTimeWhenPlausible) {
    using namespace std::chrono;
    const std::int64_t taken_ms = 1600000000123;  // 2020-09-13
    const auto future = duration_cast<milliseconds>(clock.now().time_since_epoch()) + hours(48);
    const auto r =
        post({field("token", TOKEN), field("last_modified", std::to_string(taken_ms)), file("dated.jpg", "1"),
              file("undated.jpg", "2"),  // the value went with the previous file only
              field("last_modified", std::to_string(future.count())), file("future.jpg", "3"),
              field("last_modified", "631151999999"), file("old.jpg", "4"), field("last_modified", "soon"),
              file("junk.jpg", "5")});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["count"], 5);

    auto mtime = [&](const std::string& stem) {
        return file_clock::to_sys(fs::last_write_time(reception / (stem + "_" + STAMP + ".jpg")));
    };
#if defined(_WIN32) && defined(__GLIBCXX__)
    // MinGW's std::filesystem reads the time in whole seconds (tests/windows reads it exactly).
    EXPECT_EQ(duration_cast<seconds>(mtime("dated").time_since_epoch()).count(), taken_ms / 1000);
#else
    EXPECT_EQ(duration_cast<milliseconds>(mtime("dated").time_since_epoch()).count(), taken_ms);
#endif
    // The others keep the time they were written at, which is the real clock's, not the phone's.
    const auto written = system_clock::now() - hours(1);
    for (const char* stem : {"undated", "future", "old", "junk"}) EXPECT_GT(mtime(stem), written) << stem;
}

}  // namespace
}  // namespace plovarin
