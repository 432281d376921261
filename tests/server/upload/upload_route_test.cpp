// POST /upload called directly: the receiver the route gives for a built request is fed a form
// in pieces, as the frame would, into a real temporary reception folder; no socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/shared_state.h"
#include "server/built_request.h"
#include "server/routes.h"
#include "server/upload/received_file.h"
#include "server/upload/upload_route.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used both as the server's expected token and as the value the forms send, so a test gets a wrong
// token only by writing another one out.
const std::string TOKEN = "Tok3n-_abcdefghijklmno";
const std::string BOUNDARY = "xYz-limite";

// Builds one part from its opening delimiter to the line end after the value. That last CRLF
// belongs to the next delimiter, not to the value, so parts can simply be joined and closed with
// end().
std::string field(const std::string& name, const std::string& value) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// An empty filename gives the part of a form sent with no file chosen. The name goes in unescaped,
// so a quote in it would break the header.
std::string file(const std::string& filename, const std::string& bytes) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
}
// Leaving this out of a body makes a form that stops before its close.
std::string end() { return "--" + BOUNDARY + "--\r\n"; }

class UploadRoute : public ::testing::Test {
protected:
    void SetUp() override {
        state.set_reception_folder(reception);
        ctx.token = TOKEN;
        ctx.state = &state;
        ctx.clock = &clock;
    }

    // The counter is hooked to the request before upload() gets it.
    std::unique_ptr<BodyReceiver> receiver(const std::string& type = "multipart/form-data; boundary=" + BOUNDARY) {
        Request req = test::built_request("POST", "/upload", {}, {{"Content-Type", type}});
        req.token_seen = [this] { ++told; };
        return upload(ctx, req);
    }

    // The whole body fed `piece` bytes at a time, then the answer.
    std::pair<unsigned, json> send(const std::string& body, std::size_t piece,
                                   const std::string& type = "multipart/form-data; boundary=" + BOUNDARY) {
        auto r = receiver(type);
        // With 10 bytes and a piece of 4, feed() gets 4, 4, then 2. `piece` must not be 0, or `at`
        // would never advance. When feed() returns false the rest is dropped, but finish() is
        // still asked for the answer.
        for (std::size_t at = 0; at < body.size(); at += piece)
            if (!r->feed(body.data() + at, std::min(piece, body.size() - at))) break;
        Response answer = r->finish();
        // With exceptions off, a body that is not JSON becomes a discarded value instead of
        // throwing here.
        return {answer.status, json::parse(answer.body, nullptr, false)};
    }

    std::vector<std::string> entries() const { return test::entries(reception); }

    // Must stay above `reception`, whose initializer reads it: members are built in declaration
    // order.
    test::TempDir tmp;
    fs::path reception = tmp.path() / "Réception";
    SharedState state;
    test::FixedClock clock;
    ServerContext ctx;
    int told = 0;  // times the request told its connection the token was right
};

TEST_F(UploadRoute, AFormInAnyPiecesGivesTheSameFilesAndAnswer) {
    const std::string photo(3000, 'p');
    // The clip's bytes open with the delimiter text and end with a line end of their own; both
    // must be kept as data. The part with no filename adds no file, hence a count of 2.
    const std::string body = field("token", TOKEN) + file("photo.jpg", photo) + file("", "") +
                             file("clip.mp4", "--" + BOUNDARY + " pas une limite\r\n") + end();
    // One byte at a time splits every delimiter and header; 13 is one more than the 12 bytes of
    // "--" and the boundary, so the cuts drift across them.
    for (const std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}, std::size_t{BOUNDARY.size() + 3}}) {
        SCOPED_TRACE(piece);
        // Otherwise the files of the round before would be counted too, 4 instead of 2. The folder
        // itself goes, so the route has to make it again.
        fs::remove_all(reception);
        told = 0;
        const auto [status, answer] = send(body, piece);
        ASSERT_EQ(status, 200u) << answer;
        EXPECT_EQ(answer["count"], 2);
        ASSERT_EQ(answer["files"].size(), 2u);
        const std::string photo_name = answer["files"][0];
        const std::string clip_name = answer["files"][1];
        // rfind() from position 0 tests for a prefix; what follows it varies with the clock.
        EXPECT_EQ(photo_name.rfind("photo_", 0), 0u);
        EXPECT_EQ(test::read_file(reception / path_from_utf8(photo_name)), photo);
        EXPECT_EQ(test::read_file(reception / path_from_utf8(clip_name)), "--" + BOUNDARY + " pas une limite\r\n");
        EXPECT_EQ(entries().size(), 2u);  // no temporary file left
        EXPECT_EQ(told, 1);
    }
}

TEST_F(UploadRoute, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::string type;
        std::string body;
        unsigned status;
        std::string message;
        std::string detail;
        int told = 0;  // the token right and read: the connection is told
    };
    const std::string multipart = "multipart/form-data; boundary=" + BOUNDARY;
    // Only the last row is told of the token: in the third it is right but comes after a file, and
    // in the fourth and fifth the body is not read as a form.
    const Case cases[] = {
        {"no token", multipart, file("a.jpg", "x") + end(), 403, "Token invalide", ""},
        {"wrong token", multipart, field("token", "faux") + file("a.jpg", "x") + end(), 403, "Token invalide", ""},
        {"token after the files", multipart, file("a.jpg", "x") + field("token", TOKEN) + end(), 403, "Token invalide",
         "Le champ token doit être envoyé avant les fichiers"},
        {"not a form", "text/plain", field("token", TOKEN) + file("a.jpg", "x") + end(), 403, "Token invalide", ""},
        {"no boundary", "multipart/form-data", field("token", TOKEN) + file("a.jpg", "x") + end(), 400,
         "Requête invalide : délimiteur du formulaire (boundary) absent ou inutilisable, de 1 à 70 caractères", ""},
        {"no file", multipart, field("token", TOKEN) + end(), 400, "Aucun fichier", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        told = 0;
        // Pieces of 5 bytes, so no delimiter arrives whole.
        const auto [status, answer] = send(c.body, 5, c.type);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(answer["success"], false);
        EXPECT_EQ(answer["message"], c.message);
        // A missing "detail" reads as "", so rows with an empty one also fail if an explanation
        // turns up.
        EXPECT_EQ(answer.value("detail", ""), c.detail);
        EXPECT_EQ(entries(), std::vector<std::string>{});
        EXPECT_EQ(told, c.told);
    }
}

// The frame gives up on the request (client gone, body over the limit) in the middle of a file:
// the files complete before it stay, nothing of that one does.
TEST_F(UploadRoute, AnAbortedRequestKeepsOnlyTheFilesItFinished) {
    const std::string body = field("token", TOKEN) + file("fini.jpg", "complet") + file("coupe.jpg", "moitié");
    auto r = receiver();
    // The 4 bytes held back are the final CRLF and the two bytes of "é", so the second file stops
    // at "moiti".
    ASSERT_TRUE(r->feed(body.data(), body.size() - 4));
    r->abort();
    // The receiver is destroyed before the folder is read, so whatever it cleans up on the way out
    // has been done.
    r.reset();
    const auto names = entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("fini_", 0), 0u);
    EXPECT_EQ(test::read_file(reception / names[0]), "complet");
}

// The route's own answer to a body whose announced length is over the limit, before any of it.
TEST_F(UploadRoute, ABodyTooLargeIsAnsweredInJson) {
    const Router router = make_router(ctx);
    const Router::Match m = router.match("POST", "/upload");
    // These are assertions that stop the test because `m.route` and its handlers are used just
    // below.
    ASSERT_EQ(m.kind, Router::Match::FOUND);
    ASSERT_TRUE(m.route->body_handler);
    ASSERT_TRUE(m.route->too_large);
    const Response r = m.route->too_large(test::built_request("POST", "/upload"));
    EXPECT_EQ(r.status, 413u);
    // Both sides are parsed, so key order and spacing do not matter.
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"success": false, "message": "Requête trop volumineuse"})"));
}

}  // namespace
}  // namespace plovarin
