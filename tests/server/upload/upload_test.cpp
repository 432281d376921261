// POST /upload with the real server: files in one request, the form read as it arrives.

#include <gtest/gtest.h>

#include "server/upload/upload_fixture.h"

namespace plovarin::upload_test {
namespace {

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
    const std::string types[] = {
        "multipart/form-data; boundary=" + BOUNDARY,
        "multipart/form-data; boundary=" + BOUNDARY + "; charset=utf-8",
        "Multipart/Form-Data; BOUNDARY=" + BOUNDARY,
        "multipart/form-data; charset=utf-8; boundary=\"" + BOUNDARY + "\"",
        "multipart/form-data;boundary=\"" + BOUNDARY + "\";charset=utf-8",
        "MULTIPART/FORM-DATA ;\tBoundary=" + BOUNDARY + " ",
    };
    int n = 0;
    for (const std::string& type : types) {
        const std::string name = "img" + std::to_string(++n) + ".jpg";
        const std::string body =
            part_bytes("token", TOKEN) + part_bytes("files[]", "octets", name.c_str()) + body_end();
        const std::string reply = test::raw_exchange(
            server->port(), "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto [status, answer] = parse_reply(reply);
        EXPECT_EQ(status, 200) << type << "\n" << reply;
        EXPECT_EQ(answer.value("count", 0), 1) << type;
        EXPECT_EQ(saved("img" + std::to_string(n) + "_" + STAMP + ".jpg"), "octets") << type;
    }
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
    const std::string long_name(600000, 'n');  // the buffer is 512 KiB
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

TEST_F(Upload, ABodyCutAfterCompleteFilesAnswersWhatWasSaved) {
    // The body ends where it says, but the form inside stops in the third file: two are saved,
    // and the answer has to say so or a client would send them again.
    const auto [status, answer] = post_raw(
        part_bytes("token", TOKEN) + part_bytes("files[]", "one", "a.jpg") + part_bytes("files[]", "two", "b.jpg") +
        "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"c.jpg\"\r\n\r\nthr");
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

// An epilogue after the closing boundary is allowed by the multipart rules and ignored.
TEST_F(Upload, AnEpilogueAfterTheLastBoundaryIsIgnored) {
    const auto [status, answer] = post_raw(part_bytes("token", TOKEN) + part_bytes("files[]", "octets", "a.jpg") +
                                           body_end() + "\r\nThis is the epilogue. It is to be ignored.\r\n");
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(saved("a_" + STAMP + ".jpg"), "octets");
}

}  // namespace
}  // namespace plovarin::upload_test
