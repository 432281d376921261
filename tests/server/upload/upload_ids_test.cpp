// Files sent under an id: each is saved once whatever the link does, every answer says per part
// what became of it, and /upload-status tells what the PC holds of each id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_text.h"
#include "core/paths.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/loopback_server.h"
#include "server/upload/published_files.h"
#include "server/upload/received_file.h"
#include "server/upload/sliced_uploads.h"
#include "support/test_support.h"
#include "upload_fixture.h"

namespace plovarin::upload_test {
namespace {

using test::eventually;
using test::RawClient;

const std::string ID_A = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string ID_B = "BBBBBBBBBBBBBBBBBBBBBB";
const std::string ID_C = "CCCCCCCCCCCCCCCCCCCCCC";

std::string part_bytes(const std::string& name, const std::string& value, const char* filename = nullptr) {
    std::string s = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) s += std::string("; filename=\"") + filename + "\"\r\nContent-Type: application/octet-stream";
    return s + "\r\n\r\n" + value + "\r\n";
}
// A file part's head and the first of its bytes, the rest not sent (yet).
std::string part_begun(const std::string& filename, const std::string& bytes) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"" + filename +
           "\"\r\n\r\n" + bytes;
}

std::string stamped(const std::string& stem, const std::string& ext = ".jpg", const std::string& suffix = "") {
    return stem + "_" + STAMP + suffix + ext;
}

json saved_result(int index, const std::string& id, const std::string& name, std::uint64_t size, bool again = false) {
    json r = {{"index", index}, {"saved", name}, {"size", size}};
    if (!id.empty()) r["id"] = id;
    if (again) r["again"] = true;
    return r;
}

// The parts of one file under an id, as the page sends them.
std::vector<MultipartPart> with_id(const std::string& id, const std::string& name, const std::string& bytes) {
    return {field("file_id", id), file(name, bytes)};
}

// The shared upload fixture, with the token sent first by post() and the status route.
class UploadIds : public Upload {
public:
    // The cases below reach the fixture from outside it.
    using Upload::entries;
    using Upload::log_lines;
    using Upload::post_raw;
    using Upload::reception;
    using Upload::saved;
    using Upload::server;

    void start_server() { Upload::start_server(HttpServerOptions{}); }

    // The token first, then `parts` as given.
    std::pair<long, json> post(std::vector<MultipartPart> parts) {
        parts.insert(parts.begin(), field("token", TOKEN));
        const auto r = test::http_post_multipart(url("/upload"), parts);
        return {r.status, json::parse(r.body, nullptr, false)};
    }

    std::pair<long, json> status_of(const std::string& ids, const std::string& token = TOKEN) {
        const auto r = test::http_get(url("/upload-status?token=" + token + "&ids=" + ids));
        return {r.status, json::parse(r.body, nullptr, false)};
    }

    std::size_t hidden_files() const {
        std::size_t n = 0;
        for (const auto& name : entries()) n += name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0;
        return n;
    }
};

// ---- The same files sent twice ----

struct ResendCase {
    const char* name;
    // The first sending, which may lose its answer or end short.
    std::function<void(UploadIds&)> first;
    // Then the request sent again whole, and what it is answered.
    std::vector<MultipartPart> again;
    json results;                      // nothing: the answer has no `results`
    std::vector<std::string> on_disk;  // the reception folder afterwards
    std::size_t logged;                // « ✓ Fichier reçu » lines in all
};

class Resend : public UploadIds, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(Resend, EachFileIsSavedOnceAndTheAnswerSaysWhereItIs) {
    const ResendCase& c = GetParam();
    c.first(*this);
    auto [status, answer] = post(c.again);
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["results"], c.results);
    std::vector<std::string> names;
    for (const auto& r : c.results)
        if (r.contains("saved")) names.push_back(r["saved"]);
    EXPECT_EQ(answer["files"], json(names));
    EXPECT_EQ(answer["count"], names.size());
    EXPECT_EQ(entries(), c.on_disk);
    EXPECT_EQ(log_lines().size(), c.logged) << json(log_lines());
}

std::vector<MultipartPart> concat(std::vector<std::vector<MultipartPart>> groups) {
    std::vector<MultipartPart> out;
    for (auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
}

const std::vector<MultipartPart> TWO_WITH_IDS = concat({with_id(ID_A, "a.jpg", "aaa"), with_id(ID_B, "b.jpg", "bb")});

INSTANTIATE_TEST_SUITE_P(
    Cases, Resend,
    ::testing::Values(
        // The answer was lost on the way back: both are on the PC already.
        ResendCase{"AfterACompleteRequest",
                   [](UploadIds& t) {
                       auto [status, answer] = t.post(TWO_WITH_IDS);
                       EXPECT_EQ(status, 200);
                       EXPECT_EQ(answer["results"], json({saved_result(0, ID_A, stamped("a"), 3),
                                                          saved_result(1, ID_B, stamped("b"), 2)}));
                   },
                   TWO_WITH_IDS,
                   {saved_result(0, ID_A, stamped("a"), 3, true), saved_result(1, ID_B, stamped("b"), 2, true)},
                   {stamped("a"), stamped("b")},
                   2},
        // The link went in the middle of the second file: only the first is held.
        ResendCase{"AfterAConnectionLostMidPart",
                   [](UploadIds& t) {
                       {
                           RawClient client(t.server->port());
                           client.send_all(request_head(1'000'000) + part_bytes("token", TOKEN) +
                                           part_bytes("file_id", ID_A) + part_bytes("files[]", "aaa", "a.jpg") +
                                           part_bytes("file_id", ID_B) + part_begun("b.jpg", "b"));
                           EXPECT_TRUE(eventually([&] { return t.hidden_files() == 1 && t.entries().size() == 2; }));
                       }
                       EXPECT_TRUE(eventually([&] { return t.entries().size() == 1; }));
                   },
                   TWO_WITH_IDS,
                   {saved_result(0, ID_A, stamped("a"), 3, true), saved_result(1, ID_B, stamped("b"), 2)},
                   {stamped("a"), stamped("b")},
                   2},
        // The body ends where it said, but the form stops inside the second file.
        ResendCase{"AfterAFormCutMidPart",
                   [](UploadIds& t) {
                       auto [status, answer] = t.post_raw(part_bytes("token", TOKEN) + part_bytes("file_id", ID_A) +
                                                          part_bytes("files[]", "aaa", "a.jpg") +
                                                          part_bytes("file_id", ID_B) + part_begun("b.jpg", "b"));
                       EXPECT_EQ(status, 200);
                       EXPECT_EQ(answer["results"], json::array({saved_result(0, ID_A, stamped("a"), 3)}));
                   },
                   TWO_WITH_IDS,
                   {saved_result(0, ID_A, stamped("a"), 3, true), saved_result(1, ID_B, stamped("b"), 2)},
                   {stamped("a"), stamped("b")},
                   2},
        // Parts without an id are saved each time they come, as ever; the id goes with the
        // next file part only.
        ResendCase{"IdsMixedWithPartsWithout",
                   [](UploadIds& t) {
                       EXPECT_EQ(t.post(concat({with_id(ID_A, "a.jpg", "aaa"), {file("c.jpg", "c")}})).first, 200);
                   },
                   concat({{file("c.jpg", "c")}, with_id(ID_A, "a.jpg", "aaa"), {file("c.jpg", "c")}}),
                   {saved_result(0, "", stamped("c", ".jpg", "_2"), 1), saved_result(1, ID_A, stamped("a"), 3, true),
                    saved_result(2, "", stamped("c", ".jpg", "_3"), 1)},
                   {stamped("a"), stamped("c"), stamped("c", ".jpg", "_2"), stamped("c", ".jpg", "_3")},
                   4},
        // An id of the wrong form is no id: that file is saved again; a request with no other
        // id is answered as it always was.
        ResendCase{"MalformedIdsAreIgnored",
                   [](UploadIds& t) {
                       auto [status, answer] =
                           t.post(concat({with_id("short", "a.jpg", "a"), with_id("space in the id 123", "b.jpg", "b"),
                                          with_id(std::string(65, 'x'), "c.jpg", "c")}));
                       EXPECT_EQ(status, 200);
                       EXPECT_FALSE(answer.contains("results")) << answer;
                       EXPECT_EQ(t.post(with_id(ID_A, "d.jpg", "d")).first, 200);
                   },
                   concat({with_id("short", "a.jpg", "a"), with_id(std::string(65, 'x'), "c.jpg", "c"),
                           with_id(ID_A, "d.jpg", "d")}),
                   {saved_result(0, "", stamped("a", ".jpg", "_2"), 1),
                    saved_result(1, "", stamped("c", ".jpg", "_2"), 1), saved_result(2, ID_A, stamped("d"), 1, true)},
                   {stamped("a"), stamped("a", ".jpg", "_2"), stamped("b"), stamped("c"), stamped("c", ".jpg", "_2"),
                    stamped("d")},
                   6},
        // The same id twice in one request: the second is the first one's file.
        ResendCase{"OneIdTwiceInARequest",
                   [](UploadIds&) {},
                   concat({with_id(ID_A, "a.jpg", "aaa"), with_id(ID_A, "a.jpg", "aaa")}),
                   {saved_result(0, ID_A, stamped("a"), 3), saved_result(1, ID_A, stamped("a"), 3, true)},
                   {stamped("a")},
                   1}),
    [](const ::testing::TestParamInfo<ResendCase>& info) { return std::string(info.param.name); });

// The page sends again while the old request still lives on the PC: both write, one publishes.
TEST_F(UploadIds, TwoRequestsWithOneIdAtOnceMakeOneFile) {
    const std::string bytes(300000, 'q');
    const std::string body = part_bytes("token", TOKEN) + part_bytes("file_id", ID_A) +
                             part_bytes("files[]", bytes, "clip.mp4") + body_end();
    const std::size_t cut = body.size() - 1000;
    RawClient old_request(server->port());
    ASSERT_TRUE(old_request.send_all(request_head(body.size()) + body.substr(0, cut)));
    ASSERT_TRUE(eventually([&] { return status_of(ID_A).second["files"] == json({{ID_A, {{"writing", true}}}}); }));

    auto [status, answer] = post(with_id(ID_A, "clip.mp4", bytes));
    ASSERT_EQ(status, 200) << answer;
    const std::string name = stamped("clip", ".mp4");
    EXPECT_EQ(answer["results"], json::array({saved_result(0, ID_A, name, bytes.size())}));

    // The old one ends: its copy goes, its answer is the file already there.
    ASSERT_TRUE(old_request.send_all(body.substr(cut)));
    auto [old_status, old_answer] = parse_reply(old_request.read_all(5000));
    ASSERT_EQ(old_status, 200) << old_answer;
    EXPECT_EQ(old_answer["results"], json::array({saved_result(0, ID_A, name, bytes.size(), true)}));
    EXPECT_EQ(old_answer["files"], json::array({name}));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(saved(name), bytes);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"✓ Fichier reçu: " + name});
    EXPECT_EQ(status_of(ID_A).second["files"], json({{ID_A, {{"saved", name}, {"size", bytes.size()}}}}));
}

// The page reads each file's fate by its index alone, a lost file in the middle included.
TEST_F(UploadIds, ResultsFollowThePartsInOrderALostFileInTheMiddle) {
    ctx.upload_write_fault = [](const std::string& name) {
        return name == "bad.jpg" ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    const std::string lost =
        "Impossible d'enregistrer bad.jpg : " + error_text(std::make_error_code(std::errc::no_space_on_device));
    auto [status, answer] = post(concat({with_id(ID_A, "a.jpg", "aaa"),
                                         with_id(ID_B, "bad.jpg", "xx"),
                                         {file("", "nothing chosen")},
                                         with_id(ID_C, "c.jpg", "c")}));
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer, json({{"success", true},
                            {"message", "2 fichier(s) transféré(s) avec succès"},
                            {"count", 2},
                            {"files", {stamped("a"), stamped("c")}},
                            {"errors", {lost}},
                            {"results",
                             {saved_result(0, ID_A, stamped("a"), 3),
                              {{"index", 1}, {"id", ID_B}, {"error", lost}},
                              {{"index", 2}, {"skipped", true}},
                              saved_result(3, ID_C, stamped("c"), 1)}}}));
    EXPECT_EQ(status_of(ID_A + "," + ID_B + "," + ID_C).second["files"],
              json({{ID_A, {{"saved", stamped("a")}, {"size", 3}}}, {ID_C, {{"saved", stamped("c")}, {"size", 1}}}}));

    // The lost one alone: the 400 says it by index too; sent again once the disk has room, it is saved.
    auto [lost_status, lost_answer] = post(with_id(ID_B, "bad.jpg", "xx"));
    EXPECT_EQ(lost_status, 400);
    EXPECT_EQ(lost_answer, json({{"success", false},
                                 {"message", "Aucun fichier transféré"},
                                 {"errors", {lost}},
                                 {"results", {{{"index", 0}, {"id", ID_B}, {"error", lost}}}}}));
    ctx.upload_write_fault = nullptr;
    EXPECT_EQ(post(with_id(ID_B, "bad.jpg", "xx")).second["results"],
              json::array({saved_result(0, ID_B, stamped("bad"), 2)}));
    EXPECT_EQ(entries(), (std::vector<std::string>{stamped("a"), stamped("bad"), stamped("c")}));
}

// ---- Ids of files sent in slices ----

std::vector<MultipartPart> slice(const std::string& id, std::uint64_t offset, std::uint64_t total, std::string bytes,
                                 const std::string& name = "clip.mp4") {
    return {field("upload_id", id), field("offset", std::to_string(offset)), field("total", std::to_string(total)),
            file(name, std::move(bytes))};
}

// One file has one id whichever way it travels.
TEST_F(UploadIds, AFileSentInSlicesThenWholeIsSavedOnce) {
    ASSERT_EQ(post(slice(ID_A, 0, 8, "abcd")).first, 200);
    auto [status, last] = post(slice(ID_A, 4, 8, "efgh"));
    ASSERT_EQ(status, 200) << last;
    const std::string name = stamped("clip", ".mp4");
    EXPECT_EQ(last["results"], json::array({saved_result(0, ID_A, name, 8)}));

    auto [whole_status, whole] = post(with_id(ID_A, "clip.mp4", "abcdefgh"));
    ASSERT_EQ(whole_status, 200) << whole;
    EXPECT_EQ(whole["results"], json::array({saved_result(0, ID_A, name, 8, true)}));
    EXPECT_EQ(whole["files"], json::array({name}));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(UploadIds, AFileSentWholeThenInSlicesIsSavedOnce) {
    ASSERT_EQ(post(with_id(ID_A, "clip.mp4", "abcdefgh")).first, 200);
    const std::string name = stamped("clip", ".mp4");
    // Its slices are those of the file saved: answered as such, nothing written.
    auto [status, answer] = post(slice(ID_A, 0, 8, "abcdefgh"));
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["results"], json::array({saved_result(0, ID_A, name, 8, true)}));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    // Other bytes under that id are another file, from the start, as ever.
    EXPECT_EQ(post(slice(ID_A, 0, 8, "ABCDEFGH")).first, 409);
    auto [other_status, other] = post(slice(ID_A, 0, 8, "ABCDEFGH"));
    ASSERT_EQ(other_status, 200) << other;
    EXPECT_EQ(other["results"], json::array({saved_result(0, ID_A, stamped("clip", ".mp4", "_2"), 8)}));
    EXPECT_EQ(saved(stamped("clip", ".mp4", "_2")), "ABCDEFGH");
    EXPECT_EQ(log_lines().size(), 2u);
}

// ---- /upload-status ----

TEST_F(UploadIds, StatusTellsWhatThePcHoldsOfEachId) {
    const std::string published = "PPPPPPPPPPPPPPPPPPPPPP", sliced = "SSSSSSSSSSSSSSSSSSSSSS",
                      writing = "WWWWWWWWWWWWWWWWWWWWWW", unknown = "UUUUUUUUUUUUUUUUUUUUUU";
    ASSERT_EQ(post(with_id(published, "p.jpg", "pppp")).first, 200);
    ASSERT_EQ(post(slice(sliced, 0, 8, "abc")).first, 200);
    RawClient writer(server->port());
    ASSERT_TRUE(writer.send_all(request_head(1'000'000) + part_bytes("token", TOKEN) + part_bytes("file_id", writing) +
                                part_begun("w.jpg", "w")));
    ASSERT_TRUE(eventually([&] { return status_of(writing).second["files"].contains(writing); }));

    struct Case {
        const char* name;
        std::string ids;
        std::string token;
        long status;
        json files;
    };
    const json all = {{published, {{"saved", stamped("p")}, {"size", 4}}},
                      {sliced, {{"received", 3}}},
                      {writing, {{"writing", true}}}};
    const Case cases[] = {
        {"all kinds", published + "," + sliced + "," + writing + "," + unknown, TOKEN, 200, all},
        {"malformed ids left out",
         "short," + published + ",not%20an%20id%20at%20all!,," + writing,
         TOKEN,
         200,
         {{published, all[published]}, {writing, all[writing]}}},
        {"none known", unknown, TOKEN, 200, json::object()},
        {"no ids", "", TOKEN, 200, json::object()},
        {"wrong token", published, "wrong", 403, json()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, answer] = status_of(c.ids, c.token);
        EXPECT_EQ(status, c.status) << answer;
        if (c.status == 200)
            EXPECT_EQ(answer, json({{"success", true}, {"files", c.files}}));
        else
            EXPECT_EQ(answer["success"], false);
    }
    const auto no_token = test::http_get(url("/upload-status?ids=" + published));
    EXPECT_EQ(no_token.status, 403);
    // Asking writes nothing.
    EXPECT_EQ(entries().size(), 3u);
}

// Only the most recent ids are remembered: one forgotten is a new file when it comes again.
TEST_F(UploadIds, TheOldestIdsAreForgottenFirst) {
    ctx.published_files = std::make_shared<PublishedFiles>(2);
    start_server();
    for (const auto& id : {ID_A, ID_B, ID_C}) ASSERT_EQ(post(with_id(id, "a.jpg", "a")).first, 200);
    EXPECT_EQ(status_of(ID_A + "," + ID_B + "," + ID_C).second["files"],
              json({{ID_B, {{"saved", stamped("a", ".jpg", "_2")}, {"size", 1}}},
                    {ID_C, {{"saved", stamped("a", ".jpg", "_3")}, {"size", 1}}}}));
    EXPECT_EQ(post(with_id(ID_C, "a.jpg", "a")).second["results"][0]["again"], true);
    EXPECT_FALSE(post(with_id(ID_A, "a.jpg", "a")).second["results"][0].contains("again"));
    EXPECT_EQ(entries().size(), 4u);
}

// ---- Slices and the table of unfinished uploads ----

// A copy of a slice whose head reached the PC before another request published the file: it
// leaves nothing behind, and is told the file is there.
TEST_F(UploadIds, ALateCopyOfASliceLeavesNothingAndGetsThePublishedFile) {
    const std::string head = part_bytes("token", TOKEN) + part_bytes("upload_id", ID_A) + part_bytes("offset", "0") +
                             part_bytes("total", "3") + part_begun("clip.mp4", "");
    const std::string body = head + "abc\r\n" + body_end();
    RawClient late(server->port());
    ASSERT_TRUE(late.send_all(request_head(body.size()) + head));
    ASSERT_TRUE(eventually([&] { return hidden_files() == 1; }));  // its upload began

    auto [status, answer] = post(slice(ID_A, 0, 3, "abc"));
    ASSERT_EQ(status, 200) << answer;
    const std::string name = stamped("clip", ".mp4");

    ASSERT_TRUE(late.send_all(body.substr(head.size())));
    auto [late_status, late_answer] = parse_reply(late.read_all(5000));
    EXPECT_EQ(late_status, 200) << late_answer;
    EXPECT_EQ(late_answer["results"], json::array({saved_result(0, ID_A, name, 3, true)}));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(saved(name), "abc");
    EXPECT_EQ(log_lines().size(), 1u);
}

// A full table gives up the longest idle upload no one is writing, wherever it sits.
TEST_F(UploadIds, AFullTableMakesRoomPastTheUploadsBeingWritten) {
    constexpr int WRITING = 8, IDLE = 4;
    ctx.sliced_uploads = std::make_shared<SlicedUploads>(WRITING + IDLE);
    start_server();
    auto id_of = [](char kind, int n) { return std::string(20, kind) + static_cast<char>('a' + n) + "x"; };
    const std::string rest(200000, 'r');
    const std::uint64_t total = 1 + rest.size();
    std::vector<std::unique_ptr<RawClient>> writers;
    std::vector<std::string> tails;
    for (int i = 0; i < WRITING; ++i) {
        const std::string body = part_bytes("token", TOKEN) + part_bytes("upload_id", id_of('w', i)) +
                                 part_bytes("offset", "0") + part_bytes("total", std::to_string(total)) +
                                 part_bytes("files[]", "w" + rest, "clip.mp4") + body_end();
        const std::size_t cut = body.size() - 1000;
        writers.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(writers.back()->send_all(request_head(body.size()) + body.substr(0, cut)));
        tails.push_back(body.substr(cut));
        // Its bytes are arriving: it is written to, at the front of the table.
        ASSERT_TRUE(eventually([&] { return hidden_files() == static_cast<std::size_t>(i + 1); }));
    }
    ASSERT_TRUE(eventually([&] {
        std::size_t written = 0;
        for (const auto& name : entries())
            if (name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) written += fs::file_size(reception / name) > 1;
        return written == WRITING;
    }));
    for (int i = 0; i < IDLE; ++i) ASSERT_EQ(post(slice(id_of('i', i), 0, 8, "abc")).first, 200);

    auto [status, answer] = post(slice(ID_A, 0, 8, "abc"));
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(ctx.sliced_uploads->unfinished_count(), static_cast<std::size_t>(WRITING + IDLE));
    // The first idle one went, its hidden file with it; the others are as they were.
    auto [s, held] = status_of(id_of('i', 0) + "," + id_of('i', 1) + "," + ID_A);
    EXPECT_EQ(held["files"], json({{id_of('i', 1), {{"received", 3}}}, {ID_A, {{"received", 3}}}}));
    EXPECT_EQ(hidden_files(), static_cast<std::size_t>(WRITING + IDLE));

    for (int i = 0; i < WRITING; ++i) {
        ASSERT_TRUE(writers[i]->send_all(tails[i]));
        auto [w_status, w_answer] = parse_reply(writers[i]->read_all(5000));
        EXPECT_EQ(w_status, 200) << w_answer;
    }
    EXPECT_EQ(hidden_files(), static_cast<std::size_t>(IDLE));
}

// ---- File names ----

// A browser writes a quote, CR and LF of a file name as %22, %0D and %0A: the log and the
// errors name the file as the user knows it, and a % of the name itself stays.
TEST_F(UploadIds, FileNamesAreReadAsTheBrowserMeantThem) {
    std::vector<std::string> names_seen;
    ctx.upload_write_fault = [&](const std::string& name) {
        names_seen.push_back(name);
        return std::make_error_code(std::errc::io_error);
    };
    auto [status, answer] =
        post_raw(part_bytes("token", TOKEN) + part_bytes("files[]", "x", "say %22hi%22%0D%0A 100%25%41.jpg") +
                 part_bytes("files[]", "y", "a%0d%0ab.jpg") + body_end());
    EXPECT_EQ(status, 400) << answer;
    const std::string why = " : " + error_text(std::make_error_code(std::errc::io_error));
    EXPECT_EQ(answer["errors"], json({"Impossible d'enregistrer say \"hi\"\r\n 100%25%41.jpg" + why,
                                      "Impossible d'enregistrer a\r\nb.jpg" + why}));
    EXPECT_EQ(names_seen, (std::vector<std::string>{"say \"hi\"\r\n 100%25%41.jpg", "a\r\nb.jpg"}));
}

}  // namespace
}  // namespace plovarin::upload_test
