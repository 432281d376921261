// preview=1 and preview=screen on the single-file routes, with a maker the test controls, and
// the list's validator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "server/send_server.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::random_bytes;

// What the fake maker answers for a file: the size asked for, its name, and its size and a
// digest of the bytes it read from the descriptor it was given.
std::string fake_preview(const std::string& name, const std::string& bytes, PreviewSize size = PreviewSize::CARD) {
    std::uint32_t h = 2166136261u;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    char digest[12];
    std::snprintf(digest, sizeof digest, "%08x", h);
    return std::string(size == PreviewSize::SCREEN ? "Screen JPEG of " : "JPEG of ") + name + " " +
           std::to_string(bytes.size()) + " " + digest;
}

// Counts calls per file and size (a screen-sized one under "screen:" and the name) and how many
// run at once; answers fake_preview() of what it reads from the descriptor, or nothing for a
// file whose name says "broken".
struct FakeMaker {
    std::mutex m;
    std::map<std::string, int> calls;
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::chrono::milliseconds delay{0};
    // When set, each maker waits (within a generous limit) until that many run at once, however
    // the machine spaces the requests out; then `delay` as well.
    int gather = 0;
    std::chrono::steady_clock::time_point gather_until{};  // one limit for all, from the first

    std::optional<std::string> make(const PreviewSource& source) {
        const int now = ++running;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        if (gather > 0) {
            {
                std::lock_guard lock(m);
                if (gather_until == std::chrono::steady_clock::time_point{})
                    gather_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            }
            while (most_at_once < gather && std::chrono::steady_clock::now() < gather_until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(delay);
        const std::string name(source.name);
        {
            std::lock_guard lock(m);
            ++calls[(source.wanted == PreviewSize::SCREEN ? "screen:" : "") + name];
        }
        std::string bytes(source.size + 1, '\0');
        std::error_code ec;
        std::size_t got = 0;
        for (std::ptrdiff_t n; (n = platform::read_some(source.fd, bytes.data() + got, bytes.size() - got, ec)) > 0;)
            got += static_cast<std::size_t>(n);
        bytes.resize(got);
        --running;
        if (name.find("broken") != std::string::npos) return std::nullopt;
        return fake_preview(name, bytes, source.wanted);
    }
    int count(const std::string& name) {
        std::lock_guard lock(m);
        return calls[name];
    }
};

class Previews : public test::SendServer {
protected:
    void SetUp() override {
        ctx.make_preview = [this](const PreviewSource& s) { return maker.make(s); };
        ctx.preview_cache_bytes = cache_bytes;
        ctx.screen_preview_cache_bytes = screen_cache_bytes;
        SendServer::SetUp();
    }
    FakeMaker maker;
    std::size_t cache_bytes = 1024 * 1024;
    std::size_t screen_cache_bytes = 1024 * 1024;
};

TEST_F(Previews, AnsweredOnlyWhenAskedWithExactlyOne) {
    const std::string original = random_bytes(5000, 1);
    put("IMG_1234.jpg", original);
    for (const std::string path : {"/download/IMG_1234.jpg", "/download-pc-file/IMG_1234.jpg"}) {
        const auto r = http_get(url(path, "&preview=1"));
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, fake_preview("IMG_1234.jpg", original));
        EXPECT_EQ(r.header("content-type"), "image/jpeg");
        EXPECT_EQ(r.header("cache-control"), "private, max-age=86400");
        EXPECT_FALSE(r.header("etag").empty());
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        // Without the parameter, or with another value, the file itself as before.
        for (const std::string q :
             {"", "&preview=0", "&preview=true", "&preview=SCREEN", "&preview=1600", "&inline=1"}) {
            const auto plain = http_get(url(path, q));
            EXPECT_EQ(plain.status, 200) << path << q;
            EXPECT_EQ(plain.body, original) << path << q;
            EXPECT_EQ(plain.header("content-type"), "image/jpeg");
            // The file's own validator, not the preview's.
            EXPECT_NE(plain.header("etag"), "") << path << q;
            EXPECT_NE(plain.header("etag"), r.header("etag")) << path << q;
        }
    }
    // The two paths give one preview, made once.
    EXPECT_EQ(maker.count("IMG_1234.jpg"), 1);
}

// The viewer's screen-sized picture beside the card's: its own answer, tag and cache entry, the
// same validation; and the card's preview exactly as it was.
TEST_F(Previews, ScreenSizeBesideTheCardOne) {
    const std::string original = random_bytes(3000, 5);
    put("IMG_9.jpg", original);
    const auto card = http_get(url("/download/IMG_9.jpg", "&preview=1"));
    ASSERT_EQ(card.status, 200);
    const auto screen = http_get(url("/download-pc-file/IMG_9.jpg", "&preview=screen"));
    ASSERT_EQ(screen.status, 200);
    EXPECT_EQ(screen.body, fake_preview("IMG_9.jpg", original, PreviewSize::SCREEN));
    EXPECT_EQ(screen.header("content-type"), "image/jpeg");
    EXPECT_EQ(screen.header("cache-control"), "private, max-age=86400");
    EXPECT_EQ(screen.header("x-content-type-options"), "nosniff");
    const std::string tag = screen.header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_NE(tag, card.header("etag"));

    struct Case {
        std::string query;
        std::string if_none_match;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"&preview=screen", tag, 304, ""},
        {"&preview=screen", "W/" + tag, 304, ""},
        // One size's tag says nothing of the other.
        {"&preview=screen", card.header("etag"), 200, screen.body},
        {"&preview=1", tag, 200, card.body},
        {"&preview=1", card.header("etag"), 304, ""},
    };
    for (const Case& c : cases) {
        for (const std::string path : {"/download/IMG_9.jpg", "/download-pc-file/IMG_9.jpg"}) {
            const auto r = http_get(url(path, c.query), {"If-None-Match: " + c.if_none_match});
            EXPECT_EQ(r.status, c.status) << path << c.query << " " << c.if_none_match;
            EXPECT_EQ(r.body, c.body) << path << c.query << " " << c.if_none_match;
            EXPECT_EQ(r.header("etag"), c.query == "&preview=1" ? card.header("etag") : tag) << path << c.query;
        }
    }
    // Each size made once, kept apart.
    EXPECT_EQ(maker.count("IMG_9.jpg"), 1);
    EXPECT_EQ(maker.count("screen:IMG_9.jpg"), 1);
    EXPECT_EQ(http_get(url("/download/IMG_9.jpg", "&preview=1")).body, card.body);
    EXPECT_EQ(http_get(url("/download/clip.mp4", "&preview=screen")).status, 404);
    put("clip.mp4", "x");
    EXPECT_EQ(http_get(url("/download/clip.mp4", "&preview=screen")).status, 415);
    EXPECT_EQ(maker.count("screen:clip.mp4"), 0);
}

TEST_F(Previews, RefusalsAndWhatCantBePreviewed) {
    put("photo.jpg", "x");
    put("clip.mp4", "x");
    put("notes.txt", "x");
    put("broken.png", "x");
    struct Case {
        std::string target;
        long status;
        std::string body;
    };
    const auto base = "http://127.0.0.1:" + std::to_string(server->port());
    const Case cases[] = {
        {base + "/download/photo.jpg?preview=1", 403, "Token invalide"},
        {base + "/download-pc-file/photo.jpg?preview=1&token=x", 403, "Token invalide"},
        {url("/download/absent.jpg", "&preview=1"), 404, "Fichier introuvable"},
        {url("/download/clip.mp4", "&preview=1"), 415, "Pas d'aperçu pour ce type de fichier"},
        {url("/download/notes.txt", "&preview=1"), 415, "Pas d'aperçu pour ce type de fichier"},
        {url("/download/broken.png", "&preview=1"), 415, "Aperçu impossible pour ce fichier"},
    };
    for (const Case& c : cases) {
        const auto r = http_get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(maker.count("photo.jpg"), 0) << "nothing made for a refused token";
    EXPECT_EQ(maker.count("clip.mp4"), 0);
}

TEST_F(Previews, ValidatorCacheAndChangedFiles) {
    const std::string second = random_bytes(200, 3);
    const fs::path p = put("IMG_1.jpg", random_bytes(100, 2));
    const auto first = http_get(url("/download/IMG_1.jpg", "&preview=1"));
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.header("etag");

    // The phone asks again with the tag: 304, no body, nothing made.
    const auto again = http_get(url("/download/IMG_1.jpg", "&preview=1"), {"If-None-Match: " + tag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("etag"), tag);
    EXPECT_EQ(http_get(url("/download/IMG_1.jpg", "&preview=1"), {"If-None-Match: W/" + tag + ", \"x\""}).status, 304);
    // Asked without it: served from the cache.
    EXPECT_EQ(http_get(url("/download/IMG_1.jpg", "&preview=1")).body, first.body);
    EXPECT_EQ(maker.count("IMG_1.jpg"), 1);

    // Replaced under the same name: a new tag, the old one no longer matches, made anew.
    test::write_file(p, second);
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
    const auto changed = http_get(url("/download/IMG_1.jpg", "&preview=1"), {"If-None-Match: " + tag});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, fake_preview("IMG_1.jpg", second));
    EXPECT_NE(changed.header("etag"), tag);
    EXPECT_EQ(maker.count("IMG_1.jpg"), 2);
}

// cp -p and rsync rewrite a picture and put its time back: with the same size too, only the
// file's identity or change time tells. In place (cp -p keeps the inode) or replaced by a new
// file under the name (rsync), the old preview and its tag must go.
TEST_F(Previews, PictureRewrittenWithItsSizeAndTimePutBack) {
    const auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::sys_days{std::chrono::year{2023} / 5 / 17} + std::chrono::hours(9) +
        std::chrono::nanoseconds(123456700));
    struct Case {
        const char* how;
        bool in_place;
    };
    const Case cases[] = {{"in place", true}, {"replaced", false}};
    unsigned seed = 20;
    for (const Case& c : cases) {
        const std::string name = std::string("IMG_") + (c.in_place ? "cp" : "rsync") + ".jpg";
        const std::string before = random_bytes(300, ++seed), after = random_bytes(300, ++seed);
        const fs::path p = put(name, before);
        std::error_code ec;
        ASSERT_TRUE(platform::set_modification_time(p, when, ec)) << ec.message();
        const auto first = http_get(url("/download/" + name, "&preview=1"));
        ASSERT_EQ(first.status, 200) << c.how;
        EXPECT_EQ(first.body, fake_preview(name, before)) << c.how;
        const std::string file_tag = http_get(url("/download/" + name)).header("etag");

        ASSERT_TRUE(test::rewrite_keeping_time(p, after, when, c.in_place));
        ASSERT_EQ(fs::file_size(p), before.size());
        ASSERT_EQ(platform::modification_time(p), when) << "the time put back as it was";

        const auto again = http_get(url("/download/" + name, "&preview=1"), {"If-None-Match: " + first.header("etag")});
        EXPECT_EQ(again.status, 200) << c.how;
        EXPECT_EQ(again.body, fake_preview(name, after)) << c.how << ": the new picture, not the old preview";
        EXPECT_NE(again.header("etag"), first.header("etag")) << c.how;
        EXPECT_EQ(maker.count(name), 2) << c.how;
        EXPECT_NE(http_get(url("/download/" + name)).header("etag"), file_tag) << c.how;
    }
}

#ifndef _WIN32  // a backslash can't be part of a Windows name
TEST_F(Previews, NameWithABackslash) {
    const std::string bytes = random_bytes(700, 30);
    put("back\\slash.jpg", bytes);
    put("slash.jpg", random_bytes(700, 31));
    const auto r = http_get(url("/download-pc-file/" + test::url_path("back\\slash.jpg"), "&preview=1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fake_preview("back\\slash.jpg", bytes));
}
#endif

class SmallCachePreviews : public Previews {
protected:
    void SetUp() override {
        cache_bytes = 60;  // room for two fake previews of 25 bytes
        Previews::SetUp();
    }
};

TEST_F(SmallCachePreviews, CacheStaysWithinItsBound) {
    for (int i = 0; i < 6; ++i) put("p" + std::to_string(i) + ".jpg", "x");
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(http_get(url("/download/p" + std::to_string(i) + ".jpg", "&preview=1")).status, 200);
    // The newest are kept, the oldest went.
    http_get(url("/download/p5.jpg", "&preview=1"));
    EXPECT_EQ(maker.count("p5.jpg"), 1);
    http_get(url("/download/p0.jpg", "&preview=1"));
    EXPECT_EQ(maker.count("p0.jpg"), 2);
}

// Screen-sized pictures are some fifteen times the cards': they have their own bound, and never
// push the cards' previews out.
class SmallScreenCachePreviews : public Previews {
protected:
    void SetUp() override {
        screen_cache_bytes = 70;  // room for two fake screen-sized pictures of 32 bytes
        Previews::SetUp();
    }
};

TEST_F(SmallScreenCachePreviews, ScreenSizesKeptWithinTheirOwnBound) {
    for (int i = 0; i < 6; ++i) put("p" + std::to_string(i) + ".jpg", "x");
    for (int i = 0; i < 6; ++i) {
        const std::string path = "/download/p" + std::to_string(i) + ".jpg";
        ASSERT_EQ(http_get(url(path, "&preview=1")).status, 200);
        ASSERT_EQ(http_get(url(path, "&preview=screen")).status, 200);
    }
    for (int i = 0; i < 6; ++i) {
        http_get(url("/download/p" + std::to_string(i) + ".jpg", "&preview=1"));
        EXPECT_EQ(maker.count("p" + std::to_string(i) + ".jpg"), 1) << "card previews all kept";
    }
    http_get(url("/download/p5.jpg", "&preview=screen"));
    EXPECT_EQ(maker.count("screen:p5.jpg"), 1) << "the newest screen-sized one kept";
    http_get(url("/download/p0.jpg", "&preview=screen"));
    EXPECT_EQ(maker.count("screen:p0.jpg"), 2) << "the oldest went";
}

class SlowPreviews : public Previews {
protected:
    void SetUp() override {
        maker.delay = std::chrono::milliseconds(150);
        // More requests at once than there are cores, all from this machine's one address: as
        // many phones as that, each of its own address, would not meet the limit per address.
        options.per_address_limit = 1024;
        Previews::SetUp();
    }
};

TEST_F(SlowPreviews, NoMoreMadeAtOnceThanCores) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int n = cores + 4;
    // The makers wait for one another until every core has one: then those over the cores have
    // had every chance to start too, if the server let them.
    maker.gather = cores;
    for (int i = 0; i < n; ++i) put("IMG_" + std::to_string(i) + ".jpg", "x");
    std::vector<std::thread> phones;
    std::atomic<int> ok{0};
    for (int i = 0; i < n; ++i)
        phones.emplace_back([&, i] {
            if (http_get(url("/download/IMG_" + std::to_string(i) + ".jpg", "&preview=1")).status == 200) ++ok;
        });
    for (auto& t : phones) t.join();
    EXPECT_EQ(ok, n);
    EXPECT_LE(maker.most_at_once, cores);
    EXPECT_EQ(maker.most_at_once, cores) << "one on every core";
}

TEST_F(Previews, ListCarriesMtimeFolderNameAndAValidator) {
    const fs::path p = put("IMG_2.jpg", "x");
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 8 / 12} + std::chrono::hours(10) +
                      std::chrono::milliseconds(123);
    // Through the platform layer: MinGW's runtime would set whole seconds only.
    std::error_code ec;
    ASSERT_TRUE(
        platform::set_modification_time(p, std::chrono::time_point_cast<std::chrono::system_clock::duration>(when), ec))
        << ec.message();
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();

    const auto r = http_get(url("/list-pc-files"));
    ASSERT_EQ(r.status, 200);
    const auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer.at("folder"), "envoi");
    ASSERT_EQ(answer.at("files").size(), 1u);
    EXPECT_EQ(answer["files"][0].at("mtime").get<std::int64_t>(), ms);
    EXPECT_EQ(answer["files"][0].at("name"), "IMG_2.jpg");
    const std::string tag = r.header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(r.header("cache-control"), "no-cache");

    for (const std::string path : {"/list-files", "/list-pc-files"}) {
        const auto same = http_get(url(path), {"If-None-Match: " + tag});
        EXPECT_EQ(same.status, 304) << path;
        EXPECT_EQ(same.body, "");
    }
    // A new file, or a file changed in place, changes the tag.
    put("IMG_3.jpg", "y");
    EXPECT_EQ(http_get(url("/list-files"), {"If-None-Match: " + tag}).status, 200);
    const std::string tag2 = http_get(url("/list-files")).header("etag");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when + std::chrono::seconds(1)));
    const auto touched = http_get(url("/list-files"), {"If-None-Match: " + tag2});
    EXPECT_EQ(touched.status, 200);
}

}  // namespace
}  // namespace plovarin
