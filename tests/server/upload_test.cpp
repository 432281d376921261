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
#include "server/sliced_uploads.h"
#include "server/upload.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MultipartPart;

// 22 characters, with both "-" and "_" among them. One of the refused forms below sends the first
// 21, so a comparison that accepted a prefix would show.
const std::string TOKEN = "Tok3n-_abcdefghijklmno";
// 1700000000 s is 2023-11-14 22:13:20 UTC; the tests run in UTC+1 without summer time, so a
// stamp in UTC would show.
const char* const TEST_TZ = "CET-1";
// In a POSIX TZ value the sign counts west of Greenwich, so "CET-1" is one hour ahead of UTC:
// 22:13:20 UTC becomes 23:13:20 here.
const std::string STAMP = "20231114_231320";
// These dashes belong to the boundary itself. A delimiter line in a body puts two more in front,
// and the closing one adds another two at the end.
const std::string BOUNDARY = "----plovarinboundary";

using test::field;
using test::file;

// A multipart body built by hand, for what curl would not send.
std::string part_bytes(const std::string& name, const std::string& value, const char* filename = nullptr) {
    // The value is copied in unescaped, so it must not contain the boundary. A null `filename`
    // makes a plain field; an empty one still makes a file part, which is how a browser sends a
    // form with nothing chosen.
    std::string s = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) s += std::string("; filename=\"") + filename + "\"\r\nContent-Type: application/octet-stream";
    return s + "\r\n\r\n" + value + "\r\n";
}
// Bodies built without this are cut short as multipart, even when their Content-Length is right.
std::string body_end() { return "--" + BOUNDARY + "--\r\n"; }

// The length is the caller's choice and need not match what follows: tests of vanished clients
// announce more than they send, so the server keeps waiting. "Connection: close" lets a reader
// take the end of the stream as the end of the answer.
std::string request_head(std::size_t content_length) {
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

    // Also used in the middle of a test, to restart with other options. The old server is released
    // before the new one is made. ASSERT_TRUE leaves only this function: after a failed start in
    // SetUp gtest skips the test body, but a test calling this directly goes on.
    void start_server(HttpServerOptions opt) {
        server.reset();
        server = test::loopback_server(ctx, opt);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    // The port is asked for at each call, since start_server() replaces the server and the new one
    // may listen elsewhere.
    std::string url(const std::string& target = "/upload") const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + target;
    }

    test::HttpResult post(const std::vector<MultipartPart>& parts) { return test::http_post_multipart(url(), parts); }

    // Sends a hand-built multipart body and returns the status and JSON of the answer.
    std::pair<int, json> post_raw(const std::string& body) {
        // The announced length is exactly the body's, so when the form inside is unfinished the
        // HTTP request is still complete and only the multipart parsing can notice.
        const std::string reply = test::raw_exchange(server->port(), request_head(body.size()) + body);
        return parse_reply(reply);
    }

    // "HTTP/1.1 200" is 12 characters, so anything shorter has no full status and gives 0 with a
    // null JSON. The last argument of json::parse turns exceptions off: a body that is not JSON
    // comes back as a discarded value and fails the comparison that follows.
    static std::pair<int, json> parse_reply(const std::string& reply) {
        if (reply.size() < 12) return {0, json()};
        const int status = test::status_of(reply);
        const auto body_at = reply.find("\r\n\r\n");
        return {status, json::parse(reply.substr(body_at + 4), nullptr, false)};
    }

    // Every entry of the reception folder, hidden ones included, sorted.
    std::vector<std::string> entries() const { return test::entries(reception); }

    // The names are UTF-8, so they go through path_from_utf8: on Windows a path built straight
    // from a narrow string would be read in the system's code page.
    std::string saved(const std::string& name) const { return test::read_file(reception / path_from_utf8(name)); }

    // Returns a copy made under the lock, so the caller can compare it while the server goes on
    // logging.
    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex);
        return log;
    }

    bool flag_up() const { return state.snapshot().transfer_in_progress; }

    test::TempDir tmp;
    // Initialised from `tmp`, so it has to be declared after it. Not const: the test of the big
    // file points it at another folder.
    fs::path reception = tmp.path() / "Réception" / "Téléphone";  // made on demand, with its parents
    SharedState state;
    // Stands still until a test advances it, so files saved without a move in between carry the
    // same STAMP.
    test::FixedClock clock{std::chrono::system_clock::from_time_t(1700000000)};
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;
    std::mutex log_mutex;
    std::vector<std::string> log;

private:
    test::ScopedTimeZone time_zone_{TEST_TZ};  // the saved names' stamps are read in this zone
};

// One request carries all the names, so the order of files, answer and log is checked too. The
// table shows the rules: directories go, whether written with "/" or "\", a leading dot goes,
// accents are folded, spaces become "_", and only the last extension stays behind the stamp. A
// name with nothing left, such as the two Chinese characters, is saved under the stamp alone.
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
    // The token has to be the first part: files met before it are refused, as a later test checks.
    std::vector<MultipartPart> parts{field("token", TOKEN)};
    // Each content carries its index, so two files swapped under each other's names would be
    // caught.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        parts.push_back(file(cases[i].client_name, "content " + std::to_string(i)));

    const auto r = post(parts);
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    json answer = json::parse(r.body);
    const json saved_names = answer["files"];
    // The names are taken out and compared later against what was really saved; the rest is
    // compared as a whole object, so an unexpected key fails as well.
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
            // The stamp is 15 characters, so "_", the stamp and ".jpg" make the 20 compared here.
            // The shortening must therefore come out of the 300 letters and not off the end.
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
    // 61 seconds after 23:13:20 is 23:14:21, so both the minutes and the seconds of the stamp have
    // to move.
    ASSERT_EQ(post({field("token", TOKEN), file("IMG_0001.jpg", "later")}).status, 200);
    EXPECT_EQ(saved("IMG_0001_20231114_231421.jpg"), "later");
}

// Numbering starts at "_2", after the stamp and before the extension. The plain name is taken by a
// file that was there before the request, "_2" by the first file of the request itself, so the
// second has to look past both.
TEST_F(Upload, NeverReplacesAFileWithTheSameName) {
    // The folder is normally made by the first upload; here it must exist earlier to hold the file
    // in the way.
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
    // Every refusal has the one message; a token field sent after the files adds a word on the
    // order to follow.
    const json refused = {{"success", false}, {"message", "Token invalide"}};
    const json not_first = {{"success", false},
                            {"message", "Token invalide"},
                            {"detail", "Le champ token doit être envoyé avant les fichiers"}};
    const std::vector<std::pair<std::vector<MultipartPart>, json>> bodies = {
        {{file("a.jpg", "x"), field("token", TOKEN)}, not_first},  // the file comes before the token
        {{file("a.jpg", "x"), file("b.jpg", "y"), field("token", "wrong")}, not_first},
        {{field("token", "wrong"), file("a.jpg", "x")}, refused},
        {{field("token", TOKEN.substr(0, 21)), file("a.jpg", "x")}, refused},
        {{field("token", "wrong"), file("a.jpg", "x"), field("token", TOKEN)}, refused},
        {{file("a.jpg", "x")}, refused},  // no token field at all
        {{file("a.jpg", "x"), field("other", "y")}, refused},
        {{field("token", "wrong"), field("token", TOKEN), file("a.jpg", "x")}, refused},  // the first value counts
        {{}, refused},
    };
    for (const auto& [parts, expected] : bodies) {
        const auto r = post(parts);
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), expected);
    }
    // The token in the query string does not count.
    for (const auto& parts : {std::vector<MultipartPart>{file("a.jpg", "x")}, std::vector<MultipartPart>{}}) {
        const auto q = test::http_post_multipart(url("/upload?token=" + TOKEN), parts);
        EXPECT_EQ(q.status, 403);
        EXPECT_EQ(json::parse(q.body, nullptr, false), refused);
    }
    // Nor does a body that is not a form.
    const auto plain =
        test::http_request("POST", url("/upload?token=" + TOKEN), "token=" + TOKEN, {"Content-Type: text/plain"});
    EXPECT_EQ(plain.status, 403);
    EXPECT_EQ(json::parse(plain.body, nullptr, false), refused);

    EXPECT_FALSE(fs::exists(reception));
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(flag_up());
}

// The form's type as HTTP clients may write it: parameters in any order, names in any case.
TEST_F(Upload, ReadsTheBoundaryHoweverTheTypeIsWritten) {
    // Covers the value with and without quotes, a parameter before or after it, no space after
    // ";", a tab in its place, and a space at the end. The boundary's own letters keep their case:
    // only the names around it may vary.
    const std::string types[] = {
        "multipart/form-data; boundary=" + BOUNDARY,
        "multipart/form-data; boundary=" + BOUNDARY + "; charset=utf-8",
        "Multipart/Form-Data; BOUNDARY=" + BOUNDARY,
        "multipart/form-data; charset=utf-8; boundary=\"" + BOUNDARY + "\"",
        "multipart/form-data;boundary=\"" + BOUNDARY + "\";charset=utf-8",
        "MULTIPART/FORM-DATA ;\tBoundary=" + BOUNDARY + " ",
    };
    // Numbers the files so that each type has its own, and one saved in an earlier round can't
    // satisfy the check of a later one.
    int n = 0;
    for (const std::string& type : types) {
        const std::string name = "img" + std::to_string(++n) + ".jpg";
        const std::string body =
            part_bytes("token", TOKEN) + part_bytes("files[]", "octets", name.c_str()) + body_end();
        // The head is written out here because request_head() has a fixed Content-Type.
        const std::string reply = test::raw_exchange(
            server->port(), "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto [status, answer] = parse_reply(reply);
        EXPECT_EQ(status, 200) << type << "\n" << reply;
        EXPECT_EQ(answer.value("count", 0), 1) << type;
        EXPECT_EQ(saved("img" + std::to_string(n) + "_" + STAMP + ".jpg"), "octets") << type;
    }
}

// Two answers are told apart: "Aucun fichier" when no files[] part came, even if a file came under
// another field name, and "Aucun fichier transféré" with a list of errors when such a part came
// but nothing was saved from it.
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

TEST_F(Upload, AFailedWriteLosesOnlyItsOwnFileAndTheAnswerNamesIt) {
    // The first file of the request can't be written (the disk is full): the others are saved,
    // and the success answer and the log both name the lost one.
    ctx.upload_write_fault = [](const std::string& name) {
        return name == "bad.jpg" ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    const auto r = post({field("token", TOKEN), file("bad.jpg", "2"), file("one.jpg", "1"), file("three.jpg", "3")});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string lost =
        "Impossible d'enregistrer bad.jpg : " + error_text(std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(json::parse(r.body), json({{"success", true},
                                         {"message", "2 fichier(s) transféré(s) avec succès"},
                                         {"count", 2},
                                         {"files", {"one_" + STAMP + ".jpg", "three_" + STAMP + ".jpg"}},
                                         {"errors", {lost}}}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"one_" + STAMP + ".jpg", "three_" + STAMP + ".jpg"}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"✗ " + lost, "✓ Fichier reçu: one_" + STAMP + ".jpg",
                                                     "✓ Fichier reçu: three_" + STAMP + ".jpg"}));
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
    // A regular file stands where a parent folder would be needed, so creating the folder fails
    // whatever rights the tests run with.
    test::write_file(tmp.path() / "a-file", "x");
    state.set_reception_folder(tmp.path() / "a-file" / "inside");
    const auto r = post({field("token", TOKEN), file("a.jpg", "x")});
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, AClientGoneMidFileLeavesOnlyTheFinishedFiles) {
    const std::string done = part_bytes("token", TOKEN) + part_bytes("files[]", "complete", "done.jpg");
    // This part has neither the line break nor the boundary that would end it, so the server can't
    // take the file as finished.
    const std::string cut = "--" + BOUNDARY +
                            "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"cut.jpg\"\r\n\r\n" +
                            std::string(200000, 'c');
    {
        RawClient client(server->port());
        ASSERT_TRUE(client.connected());
        // Ten million bytes are announced and a little over 200,000 sent, which keeps the request
        // open and the temporary file in place while the next checks look at them.
        client.send_all(request_head(10'000'000) + done + cut);
        // The flag is up while the file is being written.
        EXPECT_TRUE(eventually([&] { return flag_up(); }));
        EXPECT_TRUE(eventually([&] { return entries().size() == 2; }));  // done.jpg and the temporary file
    }
    // Leaving the block destroyed the client. No answer marks the moment the server notices the
    // lost connection, so the clean-up is waited for.
    EXPECT_TRUE(eventually([&] { return !flag_up() && entries().size() == 1; }));
    EXPECT_EQ(entries(), std::vector<std::string>{"done_" + STAMP + ".jpg"});
    EXPECT_EQ(saved("done_" + STAMP + ".jpg"), "complete");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"✓ Fichier reçu: done_" + STAMP + ".jpg"});

    // A body that ends before its closing boundary is cut short too.
    const auto [status, answer] = post_raw(part_bytes("token", TOKEN) + "--" + BOUNDARY +
                                           "\r\nContent-Disposition: form-data; name=\"files[]\"; "
                                           "filename=\"short.jpg\"\r\n\r\nno end");
    // Here the connection is fine and only the form is unfinished. With no complete file before
    // the cut, the answer is an error; ABodyCutAfterCompleteFilesAnswersWhatWasSaved has the other
    // case.
    EXPECT_EQ(status, 400);
    EXPECT_EQ(entries().size(), 1u);

    // The server goes on.
    EXPECT_EQ(post({field("token", TOKEN), file("after.jpg", "x")}).status, 200);
    EXPECT_FALSE(flag_up());
}

// Three shapes in one form: a file with another after it, an empty file, and one ended by the
// closing boundary. An empty file counts as a file and is saved, unlike a part with an empty name.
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
            // The pauses give the pieces a chance to arrive as separate reads instead of being
            // merged. For the pieces of 1 and 7 bytes only the last 600 or so bytes are spaced
            // out, since a pause after each of several thousand sends would be slow.
            if (piece < 100 && off > bytes.size() - 600) std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (piece == 100) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        const auto [status, answer] = parse_reply(client.read_all());
        EXPECT_EQ(status, 200) << answer;
        EXPECT_EQ(answer["count"], 3) << piece;
        // The next round gets another stamp, so its names don't collide with this one's and need
        // no "_2".
        clock.advance(std::chrono::seconds(1));
    }
    for (const auto& name : entries()) {
        if (name.rfind("empty_", 0) == 0)
            EXPECT_EQ(saved(name), "") << name;
        else
            EXPECT_EQ(saved(name), content) << name;
    }
    // Three files in each of three rounds.
    EXPECT_EQ(entries().size(), 9u);
}

TEST_F(Upload, APartHeaderLongerThanTheParserBufferIsABadRequest) {
    // 512 KiB is 524,288 bytes, so a name of 600,000 can't fit whatever the rest of the header
    // takes.
    const std::string long_name(600000, 'n');  // the buffer is 512 KiB
    const auto [status, answer] =
        post_raw(part_bytes("token", TOKEN) + part_bytes("files[]", "x", long_name.c_str()) + body_end());
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(flag_up());
}

TEST_F(Upload, BodiesOverTheLimitAreRefusedAndLeaveNothing) {
    HttpServerOptions opt;
    // 65,536 bytes, against a body of a little over 100,000. The limit is given when the server is
    // made, hence the restart.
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
    // Eight pieces of 8,192 bytes make exactly 65,536, so the ninth is the one that goes past the
    // limit.
    for (std::size_t off = 0; off < body.size(); off += 8192) {
        const std::string piece = body.substr(off, 8192);
        char size[32];
        // Chunk sizes are written in hexadecimal: a full piece of 8,192 bytes is announced as
        // "2000".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string reply = test::raw_exchange(server->port(), chunked);
    EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 413", 0) == 0) << reply.substr(0, 100);

    // When the connection was dropped there is no answer to go by, so the clean-up is polled for.
    EXPECT_TRUE(eventually([&] { return !flag_up() && entries().empty(); })) << entries().size();
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(post({field("token", TOKEN), file("small.jpg", "x")}).status, 200);
}

// A last_modified field applies to the next file and is then used up. A value that is refused
// costs the file nothing: it is saved and counted, and merely keeps its own time.
TEST_F(Upload, TakesThePhonesModificationTimeWhenPlausible) {
    using namespace std::chrono;
    // The odd 123 milliseconds show whether the time is kept finer than a second.
    const std::int64_t taken_ms = 1600000000123;  // 2020-09-13
    // Two days ahead of the test clock, which stands in 2023, yet long past for the real one: it
    // is refused only if the route compares with the clock it was given.
    const auto future = duration_cast<milliseconds>(clock.now().time_since_epoch()) + hours(48);
    // 631151999999 ms is one millisecond before 1990-01-01 UTC, and "soon" is not a number at all.
    const auto r =
        post({field("token", TOKEN), field("last_modified", std::to_string(taken_ms)), file("dated.jpg", "1"),
              file("undated.jpg", "2"),  // the value went with the previous file only
              field("last_modified", std::to_string(future.count())), file("future.jpg", "3"),
              field("last_modified", "631151999999"), file("old.jpg", "4"), field("last_modified", "soon"),
              file("junk.jpg", "5")});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["count"], 5);

    // File times count from an epoch of the library's choosing, so they are converted to the
    // system clock before being compared with Unix times.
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
    // The four values not to be used all lie years before the real time, so one applied by mistake
    // would fall far below the margin of an hour.
    for (const char* stem : {"undated", "future", "old", "junk"}) EXPECT_GT(mtime(stem), written) << stem;
}

TEST_F(Upload, ABodyCutAfterCompleteFilesAnswersWhatWasSaved) {
    // The body ends where it says, but the form inside stops in the third file: two are saved,
    // and the answer has to say so or a client would send them again.
    const auto [status, answer] = post_raw(
        part_bytes("token", TOKEN) + part_bytes("files[]", "one", "a.jpg") + part_bytes("files[]", "two", "b.jpg") +
        "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"c.jpg\"\r\n\r\nthr");
    // A 200 although the form is broken: the cut matters to the answer only when nothing was
    // saved. The list below shows that the third file left nothing, not even its temporary.
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["count"], 2);
    EXPECT_EQ(answer["files"], json::array({"a_" + STAMP + ".jpg", "b_" + STAMP + ".jpg"}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"a_" + STAMP + ".jpg", "b_" + STAMP + ".jpg"}));
    EXPECT_EQ(log_lines().size(), 2u);
}

// A delimiter in a file's bytes followed by anything but a line end or the closing "--" can't be
// inside a part: the form is broken there. The file it cuts is not saved, nor anything after
// it; files complete before it are kept, and the answer says so, as for a body cut short.
TEST_F(Upload, ABrokenDelimiterInAFileIsAMalformedBody) {
    // As curl frames a form, with its kind of boundary.
    const std::string b = "------------------------4f2a7c1d9e0b3a58";
    const auto curl_part = [&](const std::string& name, const std::string& value, const char* filename = nullptr) {
        std::string s = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (filename) s += std::string("; filename=\"") + filename + "\"\r\nContent-Type: image/jpeg";
        return s + "\r\n\r\n" + value + "\r\n";
    };
    const std::string token = curl_part("token", TOKEN);
    const std::string next = curl_part("files[]", "BBBB", "b.jpg") + "--" + b + "--\r\n";
    const json malformed = {{"success", false}, {"message", "Requête invalide : corps du formulaire mal formé"}};
    const std::string one = "one_" + STAMP + ".jpg";
    const struct Case {
        const char* what;
        std::string body;
        int status;
        json answer;
        std::vector<std::string> kept;
    } cases[] = {
        {"another character",
         token + curl_part("files[]", "AAAA\r\n--" + b + "X rest", "a.jpg") + next,
         400,
         malformed,
         {}},
        {"blanks then another character",
         token + curl_part("files[]", "AAAA\r\n--" + b + " \tX", "a.jpg") + next,
         400,
         malformed,
         {}},
        {"after a complete file",
         token + curl_part("files[]", "1", "one.jpg") + curl_part("files[]", "AAAA\r\n--" + b + "X rest", "a.jpg") +
             next,
         200,
         {{"success", true}, {"message", "1 fichier(s) transféré(s) avec succès"}, {"count", 1}, {"files", {one}}},
         {one}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = test::raw_exchange(
            server->port(), "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                                "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(c.body.size()) + "\r\nContent-Type: multipart/form-data; boundary=" + b +
                                "\r\n\r\n" + c.body);
        const auto [status, answer] = parse_reply(reply);
        EXPECT_EQ(status, c.status) << reply;
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(eventually([&] { return !flag_up(); }));
        EXPECT_EQ(entries(), c.kept);  // no temporary file left either
        std::vector<std::string> logged;
        for (const auto& name : c.kept) logged.push_back("✓ Fichier reçu: " + name);
        EXPECT_EQ(log_lines(), logged);
        for (const auto& name : c.kept) fs::remove(reception / name);
        std::lock_guard lock(log_mutex);
        log.clear();
    }
}

// A form whose boundary we can't use (RFC 2046: 1 to 70 characters) is refused for what it is,
// not as a token matter.
TEST_F(Upload, AFormWithAnUnusableBoundaryIsToldSo) {
    const json unusable = {
        {"success", false},
        {"message",
         "Requête invalide : délimiteur du formulaire (boundary) absent ou inutilisable, de 1 à 70 caractères"}};
    const std::string b70(70, 'b');
    const struct Case {
        std::string type;
        std::string boundary;  // the one the body is framed with
        int status;
    } cases[] = {
        {"multipart/form-data; boundary=" + std::string(200, 'b'), std::string(200, 'b'), 400},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::string(71, 'b'), 400},
        {"multipart/form-data", BOUNDARY, 400},
        {"multipart/form-data; boundary=", BOUNDARY, 400},
        {"multipart/form-data; boundary=\"" + BOUNDARY, BOUNDARY, 400},  // the quote never closes
        {"multipart/form-data; boundary=" + b70, b70, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string body =
            "--" + c.boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + TOKEN + "\r\n--" +
            c.boundary + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"a.jpg\"\r\n\r\nx\r\n--" +
            c.boundary + "--\r\n";
        const auto [status, answer] = parse_reply(test::raw_exchange(
            server->port(), "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + c.type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_EQ(status, c.status) << answer;
        if (c.status == 400) {
            EXPECT_EQ(answer, unusable);
        }
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"a_" + STAMP + ".jpg"});
    EXPECT_FALSE(flag_up());
}

// ---- Files sent in slices ----

const std::string UPLOAD_ID = "Zq3-x_9aKd0PfLw2";

// One slice request as the page sends it: the token, the slice's fields, then the file.
std::vector<MultipartPart> slice_parts(const std::string& id, std::uint64_t offset, std::uint64_t total,
                                       std::string bytes, const std::string& name = "clip.mp4") {
    // The order counts. The fields must come before the file, because those that follow it don't
    // make it a slice.
    return {field("token", TOKEN), field("upload_id", id), field("offset", std::to_string(offset)),
            field("total", std::to_string(total)), file(name, std::move(bytes))};
}

// The same, framed by hand, with the form's end left off when `cut`.
std::string slice_body(const std::string& id, std::uint64_t offset, std::uint64_t total, const std::string& bytes,
                       bool cut) {
    std::string body = part_bytes("token", TOKEN) + part_bytes("upload_id", id) +
                       part_bytes("offset", std::to_string(offset)) + part_bytes("total", std::to_string(total));
    if (!cut) return body + part_bytes("files[]", bytes, "clip.mp4") + body_end();
    // Stops right after the bytes, without the line break and boundary that end a part, so the
    // slice can't be told from one with more to come.
    return body + "--" + BOUNDARY +
           "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"clip.mp4\"\r\n\r\n" + bytes;
}

// One request and what the server should hold after it. The two members with defaults come last,
// so most rows of the table need only the first four.
struct SliceStep {
    // WHOLE is a proper form. CUT is a form without its end in an HTTP request of the right
    // length, so it is answered. GONE announces more bytes than it sends and disconnects.
    enum How { WHOLE, CUT, GONE };
    std::uint64_t offset;
    std::string bytes;
    long status;  // 0 for GONE: no answer
    // Checked against the answer, and also against the temporary file as long as the upload is
    // unfinished.
    std::uint64_t received;
    How how = WHOLE;
    // The length of "abcdefgh", the file most sequences build.
    std::uint64_t total = 8;
};

struct SliceCase {
    const char* name;
    std::vector<SliceStep> steps;
    // Empty optional and empty string differ: the first means no file may appear, the second that
    // an empty file must.
    std::optional<std::string> published;  // the file's bytes once complete
};

class SlicedUpload : public Upload, public ::testing::WithParamInterface<SliceCase> {
protected:
    // Sends one step in the way its `how` asks for. GONE relies on `held_before_`, so the steps
    // have to run in order, with the test updating it after each.
    std::pair<long, json> send(const SliceStep& s) {
        if (s.how == SliceStep::WHOLE) {
            const auto r = post(slice_parts(UPLOAD_ID, s.offset, s.total, s.bytes));
            return {r.status, json::parse(r.body, nullptr, false)};
        }
        const std::string body = slice_body(UPLOAD_ID, s.offset, s.total, s.bytes, true);
        if (s.how == SliceStep::CUT) return post_raw(body);
        // The phone's connection drops in the middle of the slice.
        {
            RawClient client(server->port());
            // The extra 100,000 bytes never come, so the server still expects more when the
            // connection closes.
            client.send_all(request_head(body.size() + 100000) + body);
            // Seeing the file grow past what was held proves that part of the slice had been
            // written; without this wait the client might leave before there was anything to undo.
            EXPECT_TRUE(eventually([&] { return temp_size() > held_before_; }));
        }
        // The file has to shrink back to the earlier slices: what the broken one had written is
        // cut off again, and the upload itself is kept.
        EXPECT_TRUE(eventually([&] { return temp_size() == held_before_; })) << temp_size();
        return {0, json()};
    }

    // Length of the one hidden temporary file, or 0 when there is none.
    std::uintmax_t temp_size() const {
        for (const auto& name : entries())
            if (name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) {
                // The server may rename or remove the file between the listing and this call. That
                // counts as no temporary file instead of throwing.
                std::error_code ec;
                const auto n = fs::file_size(reception / name, ec);
                return ec ? 0 : n;
            }
        return 0;
    }

    // Bytes the server should hold before the step about to be sent.
    std::uint64_t held_before_ = 0;
};

TEST_P(SlicedUpload, HoldsExactlyTheBytesOfCompleteSlicesAtTheirOffsets) {
    const SliceCase& c = GetParam();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const SliceStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const auto [status, answer] = send(s);
        if (s.how != SliceStep::GONE) {
            EXPECT_EQ(status, s.status) << answer;
            EXPECT_EQ(answer["received"], s.received) << answer;
        }
        held_before_ = s.received;
        // Unfinished, the file's bytes so far are exactly the slices held.
        if (s.received < s.total && status != 0 && status < 500) {
            // Refused slices are checked too: a 400 or 409 has to leave the length as it was. With
            // 0 expected, an empty temporary file and none at all both pass.
            EXPECT_EQ(temp_size(), s.received);
        }
    }
    const std::string name = "clip_" + STAMP + ".mp4";
    if (!c.published) {
        EXPECT_TRUE(log_lines().empty());
        // What is left of an unfinished upload may only be temporary files; one under its final
        // name would look complete.
        for (const auto& e : entries()) EXPECT_EQ(e.rfind(UPLOAD_TEMP_PREFIX, 0), 0u) << e;
    } else {
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        EXPECT_EQ(saved(name), *c.published);
        // One line per file, even in the sequence where the last slice is sent twice.
        EXPECT_EQ(log_lines(), std::vector<std::string>{"✓ Fichier reçu: " + name});
    }
}

using S = SliceStep;
INSTANTIATE_TEST_SUITE_P(
    Sequences, SlicedUpload,
    ::testing::Values(
        SliceCase{"InOrder", {{0, "abc", 200, 3}, {3, "def", 200, 6}, {6, "gh", 200, 8}}, "abcdefgh"},
        SliceCase{"OneSliceForAll", {{0, "abcdefgh", 200, 8}}, "abcdefgh"},
        // A slice whose answer was lost comes again: acknowledged, written once.
        SliceCase{"Replayed",
                  {{0, "abc", 200, 3},
                   {0, "abc", 200, 3},
                   {3, "def", 200, 6},
                   {3, "def", 200, 6},
                   {6, "gh", 200, 8},
                   {6, "gh", 200, 8}},
                  "abcdefgh"},
        SliceCase{
            "WrongOffset",
            {{4, "efgh", 409, 0}, {0, "abc", 200, 3}, {5, "fgh", 409, 3}, {1, "bcdefg", 409, 3}, {3, "defgh", 200, 8}},
            "abcdefgh"},
        SliceCase{"CutMidSlice", {{0, "abc", 200, 3}, {3, "de", 400, 3, S::CUT}, {3, "defgh", 200, 8}}, "abcdefgh"},
        SliceCase{"ClientGoneMidSlice",
                  {{0, "abc", 200, 3, S::WHOLE, 300003}, {3, std::string(300000, 'x'), 0, 3, S::GONE, 300003}},
                  std::nullopt},
        SliceCase{
            "ZeroByteProbe", {{0, "", 200, 0}, {0, "abc", 200, 3}, {0, "", 200, 3}, {3, "defgh", 200, 8}}, "abcdefgh"},
        SliceCase{"TotalExceeded",
                  {{0, "abc", 200, 3}, {3, "defghi", 400, 3}, {3, "defgh", 200, 8}, {8, "i", 400, 8}},
                  "abcdefgh"},
        SliceCase{"TotalChanged", {{0, "abc", 200, 3}, {3, "defgh", 409, 3, S::WHOLE, 9}}, std::nullopt},
        SliceCase{"EmptyFile", {{0, "", 200, 0, S::WHOLE, 0}}, ""}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

TEST_F(Upload, ASlicedFileIsPublishedAsAOneRequestUploadWouldBe) {
    const auto first = post(slice_parts(UPLOAD_ID, 0, 6, "abc"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json::parse(first.body), (json{{"success", true}, {"received", 3}}));
    // The light stays on between slices, and goes off once the file is published.
    EXPECT_TRUE(flag_up());
    const auto last = post(slice_parts(UPLOAD_ID, 3, 6, "def"));
    ASSERT_EQ(last.status, 200) << last.body;
    const std::string name = "clip_" + STAMP + ".mp4";
    EXPECT_EQ(json::parse(last.body),
              (json{{"success", true},
                    {"message", "1 fichier(s) transféré(s) avec succès"},
                    {"count", 1},
                    {"files", json::array({name})},
                    {"received", 6},
                    {"results", json::array({{{"index", 0}, {"id", UPLOAD_ID}, {"saved", name}, {"size", 6}}})}}));
    EXPECT_FALSE(flag_up());
    EXPECT_EQ(saved(name), "abcdef");

    // The fields after a file are not a slice's: that is an ordinary upload, answered as one.
    const auto late = post({field("token", TOKEN), file("late.jpg", "x"), field("upload_id", "late-0123456789abc"),
                            field("offset", "0"), field("total", "1")});
    ASSERT_EQ(late.status, 200) << late.body;
    EXPECT_EQ(json::parse(late.body)["count"], 1);
    EXPECT_EQ(saved("late_" + STAMP + ".jpg"), "x");
}

TEST_F(Upload, ASliceSentAgainTakesOverFromOneWhoseClientVanishedUnseen) {
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abc")).status, 200);
    // The phone's connection died mid-slice, but the server still waits for the rest.
    RawClient stale(server->port());
    const std::string body = slice_body(UPLOAD_ID, 3, 8, "XXXX", true);
    ASSERT_TRUE(stale.send_all(request_head(body.size() + 1000) + body));
    // Its bytes are written: it has become the upload's writer, as of this moment.
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : entries()) {
            if (name.rfind(UPLOAD_TEMP_PREFIX, 0) != 0) continue;
            const std::string held = test::read_file(reception / name);
            return held.size() >= 7 && held.substr(3, 4) == "XXXX";
        }
        return false;
    }));
    // Silent for a while: a writer that sent bytes a moment ago would keep the upload.
    clock.advance(std::chrono::seconds(4));

    // Back on the network, the page asks where it stands and sends the slice again.
    const auto probe = post(slice_parts(UPLOAD_ID, 0, 8, ""));
    EXPECT_EQ(json::parse(probe.body)["received"], 3) << probe.body;
    const auto again = post(slice_parts(UPLOAD_ID, 3, 8, "defgh"));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["received"], 8);

    // What the vanished request still brings changes nothing.
    stale.send_all(std::string(1000, 'Y'));
    stale.read_all(2000);
    const auto files = entries();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(saved(files[0]), "abcdefgh");
}

// Placeholder
TEST_F(Upload, IdsOfTheWrongFormAreRefusedAndNeverNameAFile) {
    // The first two ids are too short and too long. The others have a fitting length and fail on a
    // character: "/", a space or ".".
    for (const std::string& id : {std::string("short"), std::string(65, 'a'), std::string("../../../etc/passwd-xx"),
                                  std::string("abcdefghijklmnop q"), std::string("abcdefghijklmnop.part")}) {
        const auto r = post(slice_parts(id, 0, 3, "abc"));
        EXPECT_EQ(r.status, 400) << id;
    }
    // A negative offset, one past the total, one that is no number, an empty total, and a total
    // too large for 64 bits. These are malformed and get a 400, unlike an offset that merely
    // doesn't match the bytes held, which gets a 409.
    for (const auto& [offset, total] : std::vector<std::pair<std::string, std::string>>{
             {"-1", "3"}, {"4", "3"}, {"x", "3"}, {"0", ""}, {"0", "99999999999999999999"}}) {
        const auto r = post({field("token", TOKEN), field("upload_id", UPLOAD_ID), field("offset", offset),
                             field("total", total), file("clip.mp4", "abc")});
        EXPECT_EQ(r.status, 400) << offset << " " << total;
    }
    EXPECT_TRUE(entries().empty());
    // Ids that differ only in case are two uploads, even where names don't keep case.
    const std::string lower = "abcdefghijklmnop", upper = "ABCDEFGHIJKLMNOP";
    // The two uploads alternate, so slices mixed up between them would show in the contents. The
    // lower-case one finishes first and takes the plain name; the other gets "_2".
    EXPECT_EQ(post(slice_parts(lower, 0, 4, "ab")).status, 200);
    EXPECT_EQ(post(slice_parts(upper, 0, 4, "AB")).status, 200);
    EXPECT_EQ(post(slice_parts(lower, 2, 4, "cd")).status, 200);
    EXPECT_EQ(post(slice_parts(upper, 2, 4, "CD")).status, 200);
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4") + saved("clip_" + STAMP + "_2.mp4"), "abcdABCD");
}

TEST_F(Upload, TwoPhonesSendingTheSameNameInSlicesGetTwoFiles) {
    const std::string other = "phone-two-0000000001";
    constexpr std::size_t SLICE = 64 * 1024;
    const std::string a(4 * SLICE, 'a'), b(4 * SLICE, 'b');
    // post() only reads the fixture, so both threads can use it at once.
    std::thread second([&] {
        for (std::size_t off = 0; off < b.size(); off += SLICE)
            EXPECT_EQ(post(slice_parts(other, off, b.size(), b.substr(off, SLICE))).status, 200);
    });
    for (std::size_t off = 0; off < a.size(); off += SLICE)
        EXPECT_EQ(post(slice_parts(UPLOAD_ID, off, a.size(), a.substr(off, SLICE))).status, 200);
    // Joined before the folder is read, so that both files are complete.
    second.join();
    const std::string one = saved("clip_" + STAMP + ".mp4"), two = saved("clip_" + STAMP + "_2.mp4");
    // Which upload finishes first is left to chance, so either may have the plain name. Each file
    // must still be all of one letter.
    EXPECT_TRUE((one == a && two == b) || (one == b && two == a));
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(Upload, RefusesASlicedFileTheDiskCannotTake) {
    constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;
    // Atomic because the hooks read them on the server's threads while the test changes them.
    std::atomic<std::uint64_t> free_bytes{GIB};
    std::atomic<bool> disk_full{false};
    ctx.free_space = [&](const fs::path&) -> std::optional<std::uintmax_t> { return free_bytes.load(); };
    ctx.upload_write_fault = [&](const std::string&) {
        return disk_full ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    start_server(HttpServerOptions{});
    // Asked before a byte is sent, with the probe of an empty slice.
    const auto r = post(slice_parts(UPLOAD_ID, 0, 2 * GIB, ""));
    ASSERT_EQ(r.status, 507) << r.body;
    // 2 GiB is 2,147,483,648 bytes, or 2,1 in units of a billion. 1 GiB is 1.07 of them and is
    // shown as 1,0, not rounded up to 1,1.
    EXPECT_EQ(json::parse(r.body)["message"], "Espace disque insuffisant sur le PC : il faut 2,1 Go, il reste 1,0 Go");
    EXPECT_EQ(json::parse(r.body)["received"], 0);
    EXPECT_TRUE(entries().empty());

    // The disk fills up in the middle of the file: the same message, the bytes held before the
    // slice kept, nothing published; once there is room again the file completes.
    free_bytes = 3 * GIB;
    // The same id with another total is accepted, so the refused probe left no upload behind;
    // otherwise the changed total would get a 409.
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 6, "abc")).status, 200);
    // The two settings do different work: this one makes the write fail, and the free space of 0
    // supplies the figure for the message.
    disk_full = true;
    free_bytes = 0;
    const auto full = post(slice_parts(UPLOAD_ID, 3, 6, "def"));
    ASSERT_EQ(full.status, 507) << full.body;
    // Only a few bytes are needed, yet the message says 0,1 and not 0,0, which would read as
    // needing nothing.
    EXPECT_EQ(json::parse(full.body)["message"],
              "Espace disque insuffisant sur le PC : il faut 0,1 Go, il reste 0,0 Go");
    // Still 3, so the client can send the very same slice again from offset 3, as it does below.
    EXPECT_EQ(json::parse(full.body)["received"], 3);
    EXPECT_TRUE(log_lines().empty());
    disk_full = false;
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 3, 6, "def")).status, 200);
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4"), "abcdef");
}

TEST_F(Upload, UnfinishedSlicedFilesAreRemovedAfterADay) {
    const std::string stale = "stale-upload-000001", recent = "recent-upload-00001";
    ASSERT_EQ(post(slice_parts(stale, 0, 6, "abc")).status, 200);
    clock.advance(std::chrono::hours(2));
    ASSERT_EQ(post(slice_parts(recent, 0, 6, "abc")).status, 200);
    EXPECT_EQ(entries().size(), 2u);

    // Only the heartbeat comes: a day after its last slice, the first one goes.
    clock.advance(std::chrono::hours(23));
    // By now the first upload has been idle for 25 hours and the second for 23, on either side of
    // the one-day limit. No slice is sent, so the ping alone has to trigger the removal.
    EXPECT_EQ(test::http_get(url("/ping?token=" + TOKEN)).status, 200);
    EXPECT_EQ(entries().size(), 1u);
    const auto gone = post(slice_parts(stale, 3, 6, "def"));
    // The id is unknown again and holds 0 bytes, so a slice at offset 3 doesn't fit. The answer
    // tells the client to start over from 0.
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(json::parse(gone.body)["received"], 0);
    EXPECT_EQ(post(slice_parts(recent, 3, 6, "def")).status, 200);
    ASSERT_EQ(entries().size(), 1u);
    // Only the start of the name is compared, since the clock has moved and the stamp is no longer
    // STAMP.
    EXPECT_EQ(entries()[0].rfind("clip_", 0), 0u) << entries()[0];

    // And at start-up, whatever their age.
    ASSERT_EQ(post(slice_parts(stale, 0, 6, "abc")).status, 200);
    // Two entries are in the folder, the published clip and a fresh temporary file; the result of
    // 1 counts the temporary alone.
    EXPECT_EQ(remove_upload_leftovers(reception), 1);
}

// Bytes of a file too large to hold, made again wherever they are needed: one block of random
// bytes repeated, each repetition starting with its own number, so that a slice written at the
// wrong place, twice or not at all can't compare equal.
class BigFile {
public:
    // 64 MiB. Being a multiple of 8, it is filled exactly by the 8-byte steps of the constructor.
    static constexpr std::size_t BLOCK = 64u << 20;

    BigFile() : block_(BLOCK, '\0') {
        // A fixed seed, so the bytes are the same on each run and a failure can be repeated.
        std::mt19937_64 random(20231114);
        for (std::size_t i = 0; i < BLOCK; i += 8) {
            const std::uint64_t v = random();
            std::memcpy(block_.data() + i, &v, 8);
        }
    }

    // The bytes [at, at + size), within one block.
    std::string bytes(std::uint64_t at, std::size_t size) const {
        // substr stops at the end of the block without complaint, so a range that crossed it would
        // come back short. Callers must keep to one block.
        std::string out = block_.substr(at % BLOCK, size);
        // The number is put in only when the range starts a block and has room for it. A range
        // starting 1 to 7 bytes into a block would miss it, so callers start at a block's
        // beginning or well inside.
        if (at % BLOCK == 0 && size >= 8) {
            // Counts from 1: the slice at offset 0 starts with 1, the one at 64 MiB with 2.
            const std::uint64_t n = at / BLOCK + 1;
            std::memcpy(out.data(), &n, 8);
        }
        return out;
    }

private:
    std::string block_;
};

// A folder in memory where the system has one: the big file then costs no disk time (its flush
// is free), and it is gone with the test either way.
class MemoryFolder {
public:
    // Falls back to the given folder when there is no /dev/shm or nothing can be created in it.
    // The fallback is not created here, since the server makes its folder on demand.
    explicit MemoryFolder(const fs::path& fallback) {
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec)) {
            path_ = fs::path("/dev/shm") / ("plovarin-test-" + std::to_string(std::random_device{}()));
            // False also when the name already exists, so a folder made by someone else is not
            // taken over, and the destructor can't delete it.
            if (fs::create_directory(path_, ec)) return;
        }
        path_ = fallback;
    }
    ~MemoryFolder() {
        // With an error_code, remove_all reports a failure instead of throwing, which in a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST_F(Upload, AFileOverTwoGibibytesArrivesWholeInSlices) {
    // 2^31 bytes are 32 blocks of 64 MiB, so this takes 33 requests, the last with 12,345 bytes.
    constexpr std::uint64_t TOTAL = (2ull << 30) + 12345;  // past 2^31, ending in a short slice
    constexpr std::uint64_t SLICE = BigFile::BLOCK;
    const BigFile big;
    const MemoryFolder folder(reception);
    reception = folder.path();
    // The server takes the folder from the shared state, so changing the fixture's `reception`
    // alone would leave it writing to the old one.
    state.set_reception_folder(reception);
    for (std::uint64_t off = 0; off < TOTAL; off += SLICE) {
        const auto r = post(slice_parts(UPLOAD_ID, off, TOTAL, big.bytes(off, std::min(SLICE, TOTAL - off))));
        ASSERT_EQ(r.status, 200) << off << " " << r.body;
        ASSERT_EQ(json::parse(r.body)["received"], std::min(off + SLICE, TOTAL));
    }
    const fs::path path = reception / ("clip_" + STAMP + ".mp4");
    ASSERT_EQ(fs::file_size(path), TOTAL);
    std::ifstream in(path, std::ios::binary);
    // 8 MiB divides the 64 MiB block evenly, so each range read below stays within one block, as
    // BigFile::bytes() requires.
    std::string chunk(8 << 20, '\0');
    for (std::uint64_t off = 0; off < TOTAL; off += chunk.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), TOTAL - off));
        // Asks for exactly the bytes expected, so a short read fails here and stale bytes in the
        // buffer are not compared.
        ASSERT_TRUE(in.read(chunk.data(), static_cast<std::streamsize>(n))) << off;
        // memcmp instead of comparing strings, so that a mismatch reports the offset and doesn't
        // print megabytes of random bytes.
        ASSERT_EQ(std::memcmp(chunk.data(), big.bytes(off, n).data(), n), 0) << "bytes differ at " << off;
    }
    EXPECT_EQ(entries().size(), 1u);
}

// The application hears of each file that got its final name, with its size and folder, and of
// no other: not of a file whose write failed, nor of a sliced one still missing its end.
TEST_F(Upload, TellsTheApplicationOfEachPublishedFile) {
    struct Told {
        std::string name;
        std::uint64_t size;
        fs::path folder;
        bool operator==(const Told&) const = default;
    };
    std::mutex told_mutex;
    std::vector<Told> told;
    ctx.file_received = [&](const std::string& name, std::uint64_t size, const fs::path& folder) {
        std::lock_guard lock(told_mutex);
        told.push_back({name, size, folder});
    };
    ctx.upload_write_fault = [](const std::string& name) {
        return name == "bad.jpg" ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    start_server(HttpServerOptions{});
    const auto r = post({field("token", TOKEN), file("one.jpg", "1"), file("bad.jpg", "22"), file("three.jpg", "333")});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 6, "abc")).status, 200);
    {
        std::lock_guard lock(told_mutex);
        EXPECT_EQ(told, (std::vector<Told>{{"one_" + STAMP + ".jpg", 1, reception},
                                           {"three_" + STAMP + ".jpg", 3, reception}}));
    }
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 3, 6, "def")).status, 200);
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2], (Told{"clip_" + STAMP + ".mp4", 6, reception}));
}

}  // namespace
}  // namespace plovarin

namespace plovarin {
namespace {

// Ordinary life between two slices of a file. Each event happens after the first slice; the
// page then does what it always does (asks where it stands, sends from there), and the file
// that ends on the disk is compared.
struct LifeEvent {
    const char* name;
    // Given the shared state, the temporary root and the reception folder.
    std::function<void(SharedState&, const fs::path&, const fs::path&)> happen;
    std::uint64_t received_after;  // what the PC says it holds once it happened
    bool names_folder = false;     // the log line names the folder the file went to
};

class SlicedUploadLife : public Upload, public ::testing::WithParamInterface<LifeEvent> {};

TEST_P(SlicedUploadLife, EndsWithTheWholeFileWhereTheUserLooks) {
    const LifeEvent& e = GetParam();
    const std::string bytes = "abcdefgh";
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abc")).status, 200);
    e.happen(state, tmp.path(), reception);
    const auto probe = post(slice_parts(UPLOAD_ID, 0, 8, ""));
    ASSERT_EQ(probe.status, 200) << probe.body;
    const std::uint64_t held = json::parse(probe.body)["received"];
    EXPECT_EQ(held, e.received_after);
    const auto last = post(slice_parts(UPLOAD_ID, held, 8, bytes.substr(held)));
    ASSERT_EQ(last.status, 200) << last.body;
    const std::string name = "clip_" + STAMP + ".mp4";
    EXPECT_EQ(json::parse(last.body)["files"], json::array({name}));
    // The reception folder of the moment holds the file and nothing else of ours.
    const fs::path folder = state.reception_folder();
    EXPECT_EQ(test::entries(folder), std::vector<std::string>{name});
    EXPECT_EQ(test::read_file(folder / name), bytes);
    if (folder != reception) {
        for (const auto& left : test::entries(reception))
            EXPECT_EQ(left.rfind(UPLOAD_TEMP_PREFIX, 0), std::string::npos);
    }
    if (e.names_folder) {
        EXPECT_EQ(log_lines(),
                  std::vector<std::string>{"✓ Fichier reçu: " + name + " (dans " + path_to_utf8(folder) + ")"});
    } else {
        EXPECT_EQ(log_lines(), std::vector<std::string>{"✓ Fichier reçu: " + name});
    }
}

void remove_hidden_files(const fs::path& folder) {
    for (const auto& name : test::entries(folder))
        if (name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) fs::remove(folder / name);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SlicedUploadLife,
    ::testing::Values(LifeEvent{"NothingHappens", [](SharedState&, const fs::path&, const fs::path&) {}, 3},
                      // A cleaning tool removes the hidden file: the bytes it held are gone.
                      LifeEvent{"HiddenFileRemoved",
                                [](SharedState&, const fs::path&, const fs::path& r) { remove_hidden_files(r); }, 0},
                      // The user removes the reception folder: it comes back for the upload.
                      LifeEvent{"ReceptionFolderRemoved",
                                [](SharedState&, const fs::path&, const fs::path& r) { fs::remove_all(r); }, 0},
                      // « Changer le dossier » in the window: the file ends in the new folder.
                      LifeEvent{"FolderChanged",
                                [](SharedState& s, const fs::path& root, const fs::path&) {
                                    s.set_reception_folder(root / "Nouveau dossier");
                                },
                                3, true},
                      // Both: the upload starts again in the new folder.
                      LifeEvent{"FolderChangedThenHiddenFileRemoved",
                                [](SharedState& s, const fs::path& root, const fs::path& r) {
                                    s.set_reception_folder(root / "Autre");
                                    remove_hidden_files(r);
                                },
                                0}),
    [](const ::testing::TestParamInfo<LifeEvent>& info) { return std::string(info.param.name); });

// Once a write failed on a file that is gone, the next request works: no entry is left that
// can only fail again.
TEST_F(Upload, ASliceWhoseHiddenFileVanishedStartsAgainFromZero) {
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abc")).status, 200);
    remove_hidden_files(reception);
    // Sent at once without asking: told to start again, never a bare error.
    auto r = post(slice_parts(UPLOAD_ID, 3, 8, "defgh"));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(json::parse(r.body)["received"], 0);
    r = post(slice_parts(UPLOAD_ID, 0, 8, "abcdefgh"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4"), "abcdefgh");
}

// An id reused after its file was published: a replay of the last slice gets the same answer;
// other bytes are a new file, never a success for bytes not saved.
TEST_F(Upload, AnIdReusedAfterPublishForOtherBytesMakesANewFile) {
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abcdefgh")).status, 200);
    const std::string first = "clip_" + STAMP + ".mp4";
    const auto replay = post(slice_parts(UPLOAD_ID, 0, 8, "abcdefgh"));
    ASSERT_EQ(replay.status, 200) << replay.body;
    EXPECT_EQ(json::parse(replay.body)["files"], json::array({first}));

    auto other = post(slice_parts(UPLOAD_ID, 0, 8, "ABCDEFGH"));
    EXPECT_EQ(other.status, 409) << other.body;
    EXPECT_EQ(json::parse(other.body)["received"], 0);
    other = post(slice_parts(UPLOAD_ID, 0, 8, "ABCDEFGH"));
    ASSERT_EQ(other.status, 200) << other.body;
    const std::string second = "clip_" + STAMP + "_2.mp4";
    EXPECT_EQ(json::parse(other.body)["files"], json::array({second}));
    // Another total is another file too.
    const auto longer = post(slice_parts(UPLOAD_ID, 0, 9, "123456789"));
    ASSERT_EQ(longer.status, 200) << longer.body;
    EXPECT_EQ(entries(), (std::vector<std::string>{first, second, "clip_" + STAMP + "_3.mp4"}));
    EXPECT_EQ(saved(first), "abcdefgh");
    EXPECT_EQ(saved(second), "ABCDEFGH");
    EXPECT_EQ(saved("clip_" + STAMP + "_3.mp4"), "123456789");
}

// A second tab with the same file asks and sends at the offset held while the first one is
// sending: the first keeps its upload and finishes it.
TEST_F(Upload, ASecondWriterCannotTakeAnUploadFromOneSendingNow) {
    const std::string rest(1024 * 1024, 'x');
    const std::uint64_t total = 3 + rest.size();
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, total, "abc")).status, 200);
    RawClient writer(server->port());
    const std::string body = slice_body(UPLOAD_ID, 3, total, rest, false);
    const std::size_t cut = body.size() - 1000;  // most sent, the rest later
    ASSERT_TRUE(writer.send_all(request_head(body.size()) + body.substr(0, cut)));
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : entries())
            if (name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) return fs::file_size(reception / name) > 3;
        return false;
    }));

    const auto probe = post(slice_parts(UPLOAD_ID, 0, total, ""));
    EXPECT_EQ(json::parse(probe.body)["received"], 3) << probe.body;
    const auto second = post(slice_parts(UPLOAD_ID, 3, total, std::string(rest.size(), 'X')));
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(json::parse(second.body)["received"], 3);

    ASSERT_TRUE(writer.send_all(body.substr(cut)));
    const auto [status, answer] = parse_reply(writer.read_all(5000));
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4"), "abc" + rest);
}

// Beyond the cap of unfinished uploads, the longest idle goes, its hidden file with it.
TEST_F(Upload, UnfinishedUploadsAreCappedTheLongestIdleGoingFirst) {
    ctx.sliced_uploads = std::make_shared<SlicedUploads>(3);
    start_server(HttpServerOptions{});
    const std::vector<std::string> ids = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc",
                                          "dddddddddddddddd"};
    for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(post(slice_parts(ids[i], 0, 8, "abc")).status, 200);
    // The first is used again: the second is now the longest idle.
    ASSERT_EQ(post(slice_parts(ids[0], 0, 8, "")).status, 200);
    ASSERT_EQ(post(slice_parts(ids[3], 0, 8, "abc")).status, 200);
    EXPECT_EQ(ctx.sliced_uploads->unfinished_count(), 3u);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(json::parse(post(slice_parts(ids[1], 3, 8, "defgh")).body)["received"], 0);
    EXPECT_EQ(json::parse(post(slice_parts(ids[0], 0, 8, "")).body)["received"], 3);
}

// An epilogue after the closing boundary is allowed by the multipart rules and ignored.
TEST_F(Upload, AnEpilogueAfterTheLastBoundaryIsIgnored) {
    const auto [status, answer] = post_raw(part_bytes("token", TOKEN) + part_bytes("files[]", "octets", "a.jpg") +
                                           body_end() + "\r\nThis is the epilogue. It is to be ignored.\r\n");
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(saved("a_" + STAMP + ".jpg"), "octets");
}

}  // namespace
}  // namespace plovarin

namespace plovarin {
namespace {

// ---- Slices sent ahead of the bytes held, several at once ----

// The file meant, byte by byte: no two nearby places alike, so a byte written at the wrong
// place, twice or not at all can't compare equal.
std::string meant(std::uint64_t at, std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((at + i) * 131 % 251);
    return out;
}

// One slice as a page sending several at once frames it: `ahead` among its fields.
std::string ahead_body(std::uint64_t offset, std::uint64_t total, const std::string& bytes, bool cut = false) {
    std::string body = part_bytes("token", TOKEN) + part_bytes("upload_id", UPLOAD_ID) + part_bytes("ahead", "1") +
                       part_bytes("offset", std::to_string(offset)) + part_bytes("total", std::to_string(total));
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"clip.mp4\"\r\n\r\n";
    body += bytes;
    return cut ? body : body + "\r\n" + body_end();
}

// The bytes [at, at + size) of the one hidden file of `folder`, or nothing when there is none.
std::optional<std::string> hidden_bytes(const fs::path& folder, std::uint64_t at, std::uint64_t size) {
    for (const auto& name : test::entries(folder)) {
        if (name.rfind(UPLOAD_TEMP_PREFIX, 0) != 0) continue;
        std::ifstream in(folder / name, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(at));
        std::string out(size, '\0');
        in.read(out.data(), static_cast<std::streamsize>(size));
        if (static_cast<std::uint64_t>(in.gcount()) != size) return std::string();
        return out;
    }
    return std::nullopt;
}

// Overwrites the bytes [at, at + size) of the one hidden file of `folder` with others.
void spoil_hidden_bytes(const fs::path& folder, std::uint64_t at, std::uint64_t size) {
    for (const auto& name : test::entries(folder)) {
        if (name.rfind(UPLOAD_TEMP_PREFIX, 0) != 0) continue;
        std::fstream io(folder / name, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(static_cast<std::streamoff>(at));
        const std::string other(size, '\xee');
        io.write(other.data(), static_cast<std::streamsize>(size));
        ASSERT_TRUE(io.good()) << name;
        return;
    }
    FAIL() << "no hidden file";
}

struct AheadStep {
    enum What {
        SEND,          // the slice of the file meant, with `ahead`
        SEND_OTHER,    // bytes that differ from the file meant at that place, with `ahead`
        SEND_PLAIN,    // the slice of the file meant, as a client sending one at a time does
        CUT,           // the slice with `ahead`, its request ending before the form does
        FOLDER_MOVED,  // « Changer le dossier » in the window
        HIDDEN_CUT,    // someone cuts the hidden file to `offset` bytes
    };
    AheadStep(What w, std::uint64_t at, std::uint64_t n = 0, long answer = 0, std::uint64_t held = 0)
        : what(w), offset(at), size(n), status(answer), received(held) {}
    What what;
    std::uint64_t offset;
    std::uint64_t size;
    long status;
    std::uint64_t received;
};

struct AheadCase {
    AheadCase(const char* n, std::uint64_t t, std::vector<AheadStep> s,
              std::vector<std::pair<std::uint64_t, std::uint64_t>> held = {}, bool done = true)
        : name(n), total(t), steps(std::move(s)), held_ranges(std::move(held)), published(done) {}
    const char* name;
    std::uint64_t total;
    std::vector<AheadStep> steps;
    // Once the steps are done: published whole, or these ranges of the hidden file hold the
    // bytes meant (and the upload goes after a day of silence).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> held_ranges;
    bool published;
};

class SlicesAhead : public Upload, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(SlicesAhead, KeepWhatArrivesAndAnswerTheBytesHeldFromZero) {
    const AheadCase& c = GetParam();
    const std::string name = "clip_" + STAMP + ".mp4";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const AheadStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        std::pair<int, json> r;
        switch (s.what) {
            case AheadStep::FOLDER_MOVED:
                state.set_reception_folder(tmp.path() / "Nouveau dossier");
                continue;
            case AheadStep::HIDDEN_CUT:
                for (const auto& e : entries())
                    if (e.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) fs::resize_file(reception / e, s.offset);
                continue;
            case AheadStep::SEND_PLAIN: {
                const auto plain = post(slice_parts(UPLOAD_ID, s.offset, c.total, meant(s.offset, s.size)));
                r = {plain.status, json::parse(plain.body, nullptr, false)};
                break;
            }
            default: {
                std::string bytes = meant(s.offset, s.size);
                if (s.what == AheadStep::SEND_OTHER)
                    for (char& b : bytes) b = static_cast<char>(b ^ 0x55);
                r = post_raw(ahead_body(s.offset, c.total, bytes, s.what == AheadStep::CUT));
            }
        }
        EXPECT_EQ(r.first, s.status) << r.second;
        EXPECT_EQ(r.second["received"], s.received) << r.second;
        // The file is named once, by the request that brought the last bytes missing.
        EXPECT_EQ(r.second.contains("files"), s.received == c.total && s.status == 200) << r.second;
    }
    const fs::path folder = state.reception_folder();
    if (c.published) {
        EXPECT_EQ(test::entries(folder), std::vector<std::string>{name});
        EXPECT_TRUE(test::read_file(folder / name) == meant(0, c.total));
        if (folder != reception) {
            EXPECT_EQ(entries(), std::vector<std::string>{});
        }
        return;
    }
    EXPECT_TRUE(log_lines().empty());
    for (const auto& [begin, end] : c.held_ranges)
        EXPECT_TRUE(hidden_bytes(reception, begin, end - begin) == meant(begin, end - begin)) << begin << "-" << end;
    // Never completed: after a day of silence the hidden file goes.
    clock.advance(std::chrono::hours(25));
    EXPECT_EQ(test::http_get(url("/ping?token=" + TOKEN)).status, 200);
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Slices of one byte at every other place past the first: as many ranges ahead as are kept.
AheadCase too_many_ranges() {
    AheadCase c{"TooManyRangesAhead", 40, {}, {}, false};
    for (std::uint64_t at = 2; at <= 32; at += 2) c.steps.push_back({AheadStep::SEND, at, 1, 200, 0});
    c.steps.push_back({AheadStep::SEND, 34, 1, 409, 0});
    // The first fills the gap before the first range: held up to it, and room again.
    c.steps.push_back({AheadStep::SEND, 0, 2, 200, 3});
    c.steps.push_back({AheadStep::SEND, 34, 1, 200, 3});
    for (std::uint64_t at = 2; at <= 34; at += 2) c.held_ranges.push_back({at, at + 1});
    return c;
}

constexpr std::uint64_t MiB = 1024 * 1024;

using A = AheadStep;
INSTANTIATE_TEST_SUITE_P(
    OutOfOrder, SlicesAhead,
    ::testing::Values(
        AheadCase{
            "AheadThenTheGapFilled", 12, {{A::SEND, 4, 4, 200, 0}, {A::SEND, 0, 4, 200, 8}, {A::SEND, 8, 4, 200, 12}}},
        AheadCase{
            "TheLastSliceFirst", 12, {{A::SEND, 8, 4, 200, 0}, {A::SEND, 4, 4, 200, 0}, {A::SEND, 0, 4, 200, 12}}},
        // Sent again, even with other bytes: what is held stays as it was.
        AheadCase{"Duplicate",
                  12,
                  {{A::SEND, 4, 4, 200, 0},
                   {A::SEND, 4, 4, 200, 0},
                   {A::SEND_OTHER, 4, 4, 200, 0},
                   {A::SEND, 0, 4, 200, 8},
                   {A::SEND_OTHER, 4, 4, 200, 8},
                   {A::SEND, 8, 4, 200, 12}}},
        // Only the bytes not held yet are written: held ones stay as they were.
        AheadCase{"Overlapping",
                  12,
                  {{A::SEND, 4, 4, 200, 0},
                   {A::SEND, 6, 4, 200, 0},
                   {A::SEND, 2, 4, 200, 0},
                   {A::SEND_OTHER, 3, 6, 200, 0},
                   {A::SEND, 0, 3, 200, 10},
                   {A::SEND, 9, 3, 200, 12}}},
        // The client at the held offset fills the gap as it always did.
        AheadCase{"GapFilledOneSliceAtATime",
                  12,
                  {{A::SEND, 8, 4, 200, 0}, {A::SEND_PLAIN, 0, 4, 200, 4}, {A::SEND_PLAIN, 4, 4, 200, 12}}},
        AheadCase{"AGapNeverFilled",
                  12,
                  {{A::SEND, 0, 4, 200, 4}, {A::SEND, 8, 4, 200, 4}, {A::SEND, 4, 0, 200, 4}},
                  {{0, 4}, {8, 12}},
                  false},
        // Cut short, a slice ahead adds nothing; a slice running past the total neither.
        AheadCase{"CutOrTooLongAhead",
                  12,
                  {{A::CUT, 4, 4, 400, 0},
                   {A::SEND, 8, 5, 400, 0},
                   {A::SEND, 0, 6, 200, 6},
                   {A::SEND, 8, 4, 200, 6},
                   {A::SEND, 4, 4, 200, 12}}},
        // Without `ahead`, slices past the held offset and replays running past it are refused as
        // always; with it, a replay running past it brings its new bytes.
        AheadCase{"WithoutAheadAsBefore",
                  12,
                  {{A::SEND_PLAIN, 4, 4, 409, 0},
                   {A::SEND_PLAIN, 0, 4, 200, 4},
                   {A::SEND_PLAIN, 8, 4, 409, 4},
                   {A::SEND_PLAIN, 2, 4, 409, 4},
                   {A::SEND, 2, 4, 200, 6},
                   {A::SEND, 6, 6, 200, 12}}},
        // Up to 128 MiB past the bytes held, and no further.
        AheadCase{"BeyondTheWindow",
                  130 * MiB,
                  {{A::SEND, 128 * MiB + 1, 4, 409, 0},
                   {A::SEND, 128 * MiB, 4, 200, 0},
                   {A::SEND, 0, 4, 200, 4},
                   {A::SEND, 128 * MiB + 5, 4, 409, 4},
                   {A::SEND, 128 * MiB + 4, 4, 200, 4}},
                  {{0, 4}, {128 * MiB, 128 * MiB + 8}},
                  false},
        too_many_ranges(),
        // The window changed folders between slices: the file ends in the new one.
        AheadCase{
            "FolderChangedWithAGap", 12, {{A::SEND, 8, 4, 200, 0}, {A::FOLDER_MOVED, 0}, {A::SEND, 0, 8, 200, 12}}},
        // Someone cuts the hidden file: what lies past its end is no longer held.
        AheadCase{"HiddenFileCutShort",
                  12,
                  {{A::SEND, 0, 4, 200, 4},
                   {A::SEND, 6, 2, 200, 4},
                   {A::SEND, 9, 3, 200, 4},
                   {A::HIDDEN_CUT, 10},
                   {A::SEND, 4, 2, 200, 8},
                   {A::SEND, 8, 2, 200, 10},
                   {A::SEND, 10, 2, 200, 12}}},
        AheadCase{"HiddenFileCutBeforeTheHeldOffset",
                  12,
                  {{A::SEND, 0, 6, 200, 6},
                   {A::SEND, 8, 4, 200, 6},
                   {A::HIDDEN_CUT, 3},
                   {A::SEND, 6, 2, 200, 3},
                   {A::SEND, 3, 9, 200, 12}}}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

// A slice sent by itself, its last bytes held back until send_rest().
class SliceInFlight {
public:
    SliceInFlight(std::uint16_t port, std::uint64_t offset, std::uint64_t total, const std::string& bytes)
        : client_(port), body_(ahead_body(offset, total, bytes)) {
        EXPECT_TRUE(client_.send_all(request_head(body_.size()) + body_.substr(0, body_.size() - HELD_BACK)));
    }
    std::pair<int, json> send_rest() {
        client_.send_all(body_.substr(body_.size() - HELD_BACK));
        const std::string reply = client_.read_all(5000);
        if (reply.empty()) return {0, json()};  // the server ended the connection
        const int status = test::status_of(reply);
        return {status, json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false)};
    }

private:
    static constexpr std::size_t HELD_BACK = 1000;
    test::RawClient client_;
    std::string body_;
};

// Two slices of one file on two connections at the same moment, each written at its place;
// a third over bytes one of them is writing is refused, and one silent for long loses them.
TEST_F(Upload, SlicesInFlightTogetherEachWriteTheirOwnBytes) {
    const std::uint64_t half = 2 * MiB, total = 2 * half;
    auto bytes_there = [&](std::uint64_t at, std::uint64_t size) {
        return eventually([&] { return hidden_bytes(reception, at, size) == meant(at, size); });
    };
    SliceInFlight first(server->port(), 0, total, meant(0, half));
    SliceInFlight second(server->port(), half, total, meant(half, half));
    ASSERT_TRUE(bytes_there(0, half - 2000));
    ASSERT_TRUE(bytes_there(half, half - 2000));

    // Over bytes being written a moment ago: refused, whatever it brings.
    for (const std::uint64_t at : {std::uint64_t{0}, half, half + 4096}) {
        const auto [status, answer] = post_raw(ahead_body(at, total, std::string(100, 'X')));
        EXPECT_EQ(status, 409) << at << " " << answer;
        EXPECT_EQ(answer["received"], 0) << at;
    }
    // Begun where no one writes but running into the second's bytes: refused there.
    const auto [into_status, into] = post_raw(ahead_body(half - 200, total, std::string(1000, 'X')));
    EXPECT_EQ(into_status, 409) << into;
    EXPECT_EQ(into["received"], 0) << into;
    ASSERT_TRUE(bytes_there(half, half - 2000));
    // Silent for long, the second loses its bytes to a slice sent again in its place.
    clock.advance(std::chrono::seconds(4));
    // The newcomer brings the very bytes the second wrote: spoil a few of those on disk first, so
    // that its writing them shows when the range has changed hands.
    spoil_hidden_bytes(reception, half, 4096);
    SliceInFlight again(server->port(), half, total, meant(half, half));
    ASSERT_TRUE(bytes_there(half, 4096));
    // Cut at its next byte: the connection ends there.
    EXPECT_EQ(second.send_rest().first, 0);

    const auto [again_status, again_answer] = again.send_rest();
    EXPECT_EQ(again_status, 200) << again_answer;
    EXPECT_EQ(again_answer, (json{{"success", true}, {"received", 0}}));
    const auto [status, answer] = first.send_rest();
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["received"], total);
    const std::string name = "clip_20231114_231324.mp4";  // four seconds after the others
    EXPECT_EQ(answer["files"], json::array({name}));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(saved(name) == meant(0, total));
}

}  // namespace
}  // namespace plovarin
