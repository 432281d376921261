// The send folder's routes called directly with a built request, no socket: what the listing
// and a single file answer for the token, the validators and the byte ranges a phone sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/platform/file_io.h"
#include "core/shared_state.h"
#include "server/built_request.h"
#include "server/send/send_routes.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::built_request;
using test::Fields;

const std::string TOKEN = "Envoi-_abcdefghijklmno";

// The first header whose name matches exactly wins. An absent one comes out as nullopt, not as an
// empty string, so a test can also check that a header was not sent.
std::optional<std::string> header(const Response& r, const std::string& name) {
    for (const auto& [key, value] : r.headers)
        if (key == name) return value;
    return std::nullopt;
}

// The bytes a file answer sends: its part of the opened file.
std::string sent_bytes(const Response& r) {
    // An answer without a file, such as an error or a 304, carries its bytes in the body, so
    // callers compare both kinds the same way.
    if (!r.file) return r.body;
    std::error_code ec;
    EXPECT_TRUE(platform::seek_to(r.file->fd->get(), r.file->offset, ec)) << ec.message();
    std::string out(r.file->length, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const auto n = platform::read_some(r.file->fd->get(), out.data() + got, out.size() - got, ec);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // One read may return fewer bytes than asked, hence the loop. After an early end or a failed
    // read the buffer shrinks to what really came, so a short file shows as a mismatch and not as
    // trailing zero bytes.
    out.resize(got);
    return out;
}

class SendRoutes : public ::testing::Test {
protected:
    // The folder is made first, since put() writes into it. ctx keeps a pointer to state, so both
    // live in the fixture, which GoogleTest builds anew for each test.
    void SetUp() override {
        fs::create_directories(send);
        ctx.token = TOKEN;
        ctx.state = &state;
        state.set_send_folder(send);
    }

    void put(const std::string& name, const std::string& bytes) {
        test::write_file(send / path_from_utf8(name), bytes);
    }

    Response list(Fields headers = {}, const std::string& token = TOKEN) {
        return list_files(ctx, built_request("GET", "/list-files", {{"token", token}}, std::move(headers)));
    }

    // The name goes in twice, in the path and raw as the last argument, so a test can pass ".." or
    // a slash. A query given here replaces the default one, token included.
    Response one(const std::string& name, Fields headers = {}, Fields query = {{"token", TOKEN}}) {
        return download(ctx, previews, built_request("GET", "/download/" + name, query, std::move(headers), name));
    }

    // Declared before send, whose initializer calls tmp.path(): members are initialized in this
    // order.
    test::TempDir tmp;
    fs::path send = tmp.path() / "Envoi";
    SharedState state;
    ServerContext ctx;
    Previews previews{PreviewMaker{}};
};

TEST_F(SendRoutes, TheListingNamesTheMediaAndCostsA304WhileNothingChanges) {
    put("b.mp4", "video");
    put("a.jpg", "photo");
    put("notes.txt", "texte");

    EXPECT_EQ(list({}, "faux").status, 403u);
    EXPECT_EQ(json::parse(list({}, "faux").body), json::parse(R"({"files": []})"));

    const Response first = list();
    ASSERT_EQ(first.status, 200u) << first.body;
    const json body = json::parse(first.body);
    EXPECT_EQ(body["folder"], "Envoi");
    std::vector<std::string> names;
    for (const auto& f : body["files"]) names.push_back(f["name"]);
    // Sorted because the test makes no demand on the order of the listing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.mp4"}));
    const auto tag = header(first, "ETag");
    ASSERT_TRUE(tag);

    // The page asks again with the tag it holds, in any of the forms a browser sends it.
    for (const std::string& asked : {*tag, "W/" + *tag, "\"other\", " + *tag, std::string("*")}) {
        SCOPED_TRACE(asked);
        const Response again = list({{"if-none-match", asked}});
        EXPECT_EQ(again.status, 304u);
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(header(again, "ETag"), tag);
    }

    put("c.png", "image");
    // The tag from before c.png no longer matches, so the full list comes back under a new tag:
    // a.jpg, b.mp4 and c.png, three in all with notes.txt still left out.
    const Response changed = list({{"If-None-Match", *tag}});
    EXPECT_EQ(changed.status, 200u);
    EXPECT_NE(header(changed, "ETag"), tag);
    EXPECT_EQ(json::parse(changed.body)["files"].size(), 3u);
}

TEST_F(SendRoutes, AFileIsServedWholeOrByTheRangeAsked) {
    put("clip.mp4", "0123456789");
    const Response whole = one("clip.mp4");
    ASSERT_EQ(whole.status, 200u);
    const std::string tag = header(whole, "ETag").value_or("");
    ASSERT_FALSE(tag.empty());

    struct Case {
        Fields headers;
        unsigned status;
        std::string bytes;
        std::optional<std::string> content_range;
    };
    // Range ends are inclusive and the file has 10 bytes: 2-4 gives three bytes, -3 the last three
    // from 10 - 3 = 7, and 5-100 is cut at the last byte, 9. A start of 20 lies past the end, so
    // the 416 gives only the size.
    const Case cases[] = {
        {{}, 200, "0123456789", std::nullopt},
        {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
        {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
        {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
        {{{"Range", "bytes=20-"}}, 416, "Plage demandée invalide", "bytes */10"},
        // Resumed under the file's own tag: the rest; under another file's: the whole new one.
        {{{"Range", "bytes=6-"}, {"If-Range", tag}}, 206, "6789", "bytes 6-9/10"},
        {{{"Range", "bytes=6-"}, {"If-Range", "\"f0000000000000000\""}}, 200, "0123456789", std::nullopt},
        {{{"If-None-Match", tag}}, 304, "", std::nullopt},
    };
    for (const Case& c : cases) {
        // front() needs at least one header, so the case without any gets a label of its own.
        SCOPED_TRACE(c.headers.empty() ? std::string("no header") : c.headers.front().second);
        const Response r = one("clip.mp4", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(sent_bytes(r), c.bytes);
        EXPECT_EQ(header(r, "Content-Range"), c.content_range);
        EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
        if (c.status != 416) {
            EXPECT_EQ(header(r, "ETag"), tag);
        }
    }
}

TEST_F(SendRoutes, AFileIsOnlyEverOneOfTheSendFolder) {
    put("photo.jpg", "dans le dossier");
    // This file does exist, one level above the send folder, so the 404 for ../secret.jpg comes
    // from where the name is looked up and not from a file that is absent.
    test::write_file(tmp.path() / "secret.jpg", "hors du dossier");
    struct Case {
        std::string param;
        std::string token;
        unsigned status;
        std::string bytes;
    };
    const Case cases[] = {
        {"photo.jpg", TOKEN, 200, "dans le dossier"},
        {"photo.jpg", "faux", 403, "Token invalide"},
        // Only the last name counts: nothing above the folder is reached.
        {"../secret.jpg", TOKEN, 404, "Fichier introuvable"},
        {"sous/photo.jpg", TOKEN, 200, "dans le dossier"},
        {"..", TOKEN, 400, "Fichier invalide"},
        {"absent.jpg", TOKEN, 404, "Fichier introuvable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        const Response r = one(c.param, {}, {{"token", c.token}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(sent_bytes(r), c.bytes);
    }
    // Asked to be shown, not saved: the same bytes, inline.
    const Response shown = one("photo.jpg", {}, {{"token", TOKEN}, {"inline", "1"}});
    // rfind from position 0 can match only at the start, so this checks a prefix. A missing header
    // becomes an empty string, which gives npos and fails.
    EXPECT_EQ(header(shown, "Content-Disposition").value_or("").rfind("inline", 0), 0u);
}

}  // namespace
}  // namespace plovarin
