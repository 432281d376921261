#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform/file_info.h"
#include "server/send_server.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::random_bytes;
using test::url_path;

class SendFolder : public test::SendServer {};

// Symbolic links need a privilege on Windows, and MinGW's runtime makes none: there the link
// cases are left out.
bool symlink_made(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
#else
    fs::create_symlink(target, link);
    return true;
#endif
}

TEST_F(SendFolder, ListsMediaFilesOnlyWithNamesAsOnDisk) {
    put("PHOTO.JPG", random_bytes(1234, 1));
    put("clip.mp4", random_bytes(10, 2));
    put("été à la plage.webp", "");
    put("notes.txt", "texte");
    put(".jpg", "x");  // only an extension-looking name: no extension, so not media
    fs::create_directory(send / "album.jpg");
    test::write_file(tmp / "outside.mov", random_bytes(777, 3));
    const bool links = symlink_made(tmp / "outside.mov", send / "link.mov");
    symlink_made(tmp / "nowhere.png", send / "broken.png");

    std::map<std::string, std::pair<std::uint64_t, std::string>> expected = {
        {"PHOTO.JPG", {1234, "image"}},
        {"clip.mp4", {10, "video"}},
        {"été à la plage.webp", {0, "image"}},
        {"link.mov", {777, "video"}},
    };
    if (!links) expected.erase("link.mov");
    for (const std::string path : {"/list-files", "/list-pc-files"}) {
        const auto r = http_get(url(path));
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("content-type"), "application/json");
        const auto files = nlohmann::json::parse(r.body).at("files");
        std::map<std::string, std::pair<std::uint64_t, std::string>> got;
        for (const auto& f : files)
            got[f.at("name").get<std::string>()] = {f.at("size").get<std::uint64_t>(), f.at("type").get<std::string>()};
        EXPECT_EQ(got, expected) << path;
        EXPECT_EQ(files.size(), expected.size());
    }

    // The folder's own order: what the file system yields, nothing sorted.
    std::vector<std::string> disk_order;
    for (const auto& e : fs::directory_iterator(send))
        if (expected.count(path_to_utf8(e.path().filename()))) disk_order.push_back(path_to_utf8(e.path().filename()));
    std::vector<std::string> listed;
    const auto listing = nlohmann::json::parse(http_get(url("/list-files")).body);
    for (const auto& f : listing.at("files")) listed.push_back(f.at("name"));
    EXPECT_EQ(listed, disk_order);
}

// Each listed file carries a version that follows the file itself: the page keys its cards and
// the addresses of their previews (which the phone keeps a day) on it. A picture rewritten with
// its size and time put back (cp -p in place, rsync through a new file) gets a new version, and
// the listing a new tag; nothing changed, nothing moves.
TEST_F(SendFolder, ListedVersionFollowsAFileRewrittenWithItsSizeAndTimePutBack) {
    const auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::sys_days{std::chrono::year{2023} / 5 / 17} + std::chrono::hours(9) +
        std::chrono::nanoseconds(123456700));
    const auto listed = [&](const std::string& name) {
        const auto r = http_get(url("/list-pc-files"));
        EXPECT_EQ(r.status, 200);
        const auto listing = nlohmann::json::parse(r.body);
        for (const auto& f : listing.at("files"))
            if (f.at("name") == name) return std::pair(f, r.header("etag"));
        ADD_FAILURE() << name << " not listed";
        return std::pair(nlohmann::json(), r.header("etag"));
    };
    const struct {
        const char* how;
        bool in_place;
    } cases[] = {{"in place", true}, {"replaced", false}};
    unsigned seed = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = std::string("IMG_") + (c.in_place ? "cp" : "rsync") + ".jpg";
        const std::string before = random_bytes(300, ++seed), after = random_bytes(300, ++seed);
        const fs::path p = put(name, before);
        std::error_code ec;
        ASSERT_TRUE(platform::set_modification_time(p, when, ec)) << ec.message();

        const auto [first, first_tag] = listed(name);
        ASSERT_TRUE(first.contains("version"));
        const std::string version = first.at("version").get<std::string>();
        EXPECT_FALSE(version.empty());
        EXPECT_LE(version.size(), 32u) << "short: it goes in every preview's address";
        EXPECT_EQ(first.at("size"), 300);
        EXPECT_EQ(first.at("type"), "image");
        EXPECT_EQ(first.at("mtime"),
                  std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
        // Nothing changed: the same version, and the listing still answers 304 to its tag.
        const auto [same, same_tag] = listed(name);
        EXPECT_EQ(same, first);
        EXPECT_EQ(same_tag, first_tag);
        EXPECT_EQ(http_get(url("/list-pc-files"), {"If-None-Match: " + first_tag}).status, 304);

        ASSERT_TRUE(test::rewrite_keeping_time(p, after, when, c.in_place));

        const auto [again, again_tag] = listed(name);
        EXPECT_EQ(again.at("size"), first.at("size"));
        EXPECT_EQ(again.at("mtime"), first.at("mtime"));
        EXPECT_NE(again.at("version"), first.at("version"));
        EXPECT_NE(again_tag, first_tag);
        EXPECT_EQ(http_get(url("/list-pc-files"), {"If-None-Match: " + first_tag}).status, 200);
    }
}

TEST_F(SendFolder, RefusalsAndMissingFolder) {
    put("photo.jpg", "jpeg");
    const std::string bad = "?token=" + test::SEND_TOKEN.substr(1);
    const auto base = "http://127.0.0.1:" + std::to_string(server->port());
    struct Case {
        std::string target;
        long status;
        std::string body;
    };
    const Case refused[] = {
        {"/list-files" + bad, 403, R"({"files":[]})"},        {"/list-pc-files", 403, R"({"files":[]})"},
        {"/download/photo.jpg" + bad, 403, "Token invalide"}, {"/download-pc-file/photo.jpg", 403, "Token invalide"},
        {"/download-all" + bad, 403, "Token invalide"},
    };
    for (const Case& c : refused) {
        const auto r = http_get(base + c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }

    // A send folder that is gone, or a file where the folder should be.
    for (const fs::path& where : {tmp / "absent", tmp / "envoi" / "photo.jpg"}) {
        state.set_send_folder(where);
        const Case cases[] = {
            {"/list-files", 200, R"({"files":[]})"},
            {"/list-pc-files", 200, R"({"files":[]})"},
            {"/download/photo.jpg", 404, "Fichier introuvable"},
            {"/download-pc-file/photo.jpg", 404, "Fichier introuvable"},
        };
        for (const Case& c : cases) {
            const auto r = http_get(url(c.target));
            EXPECT_EQ(r.status, c.status) << c.target << " in " << where;
            EXPECT_EQ(r.body, c.body) << c.target << " in " << where;
        }
    }
}

#ifndef _WIN32
// Access rights here are POSIX permissions (Windows has ACLs instead).

// Root reads every folder: for a while the whole process, server threads included, acts as
// nobody.
class WithoutRootRights {
public:
    WithoutRootRights() : root_(geteuid() == 0) {
        if (root_ && seteuid(65534) != 0) std::abort();
    }
    ~WithoutRootRights() {
        if (root_ && seteuid(0) != 0) std::abort();
    }

private:
    bool root_;
};

TEST_F(SendFolder, UnreadableFolderIsAServerError) {
    put("photo.jpg", "jpeg");
    fs::permissions(tmp.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(send, fs::perms::owner_write | fs::perms::owner_exec);  // can be entered, not listed
    test::HttpResult list, all;
    {
        WithoutRootRights guard;
        list = http_get(url("/list-pc-files"));
        all = http_get(url("/download-all"));
    }
    fs::permissions(send, fs::perms::owner_all);
    EXPECT_EQ(list.status, 500);
    EXPECT_EQ(all.status, 500);
}
#endif

// Every request of the table goes to both paths, whose answers must be the same to the byte.
TEST_F(SendFolder, DownloadsOnBothPaths) {
    const std::string photo = random_bytes(5000, 4);
    const std::string accented = random_bytes(3000, 5);
    const std::string twin = random_bytes(2000, 6);
    put("photo.jpg", photo);
    put("notes.txt", "des notes\n");
    put("été.jpg", accented);  // listed under this name, which the sanitiser alters
    put("ete.jpg", twin);      // what the sanitiser makes of "été.jpg" and "êté.jpg"
    put("page.html", "<script>alert(1)</script>");
    put("dessin.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    put("brut", "sans extension");
    fs::create_directory(send / "album.jpg");
    put("alb.jpg", "jumeau");
    fs::create_directory(send / "âlb.jpg");  // an exact name that is a folder: the twin is served
    const bool link = symlink_made(send / "photo.jpg", send / "lien.jpg");

    struct Case {
        std::string path;  // after /download/ or /download-pc-file/, before encoding
        std::string query;
        long status;
        std::string body;
        std::string type;
        std::string disposition;  // empty: none expected
    };
    const std::string photo_att = "attachment; filename=\"photo.jpg\"; filename*=UTF-8''photo.jpg";
    const Case cases[] = {
        {"photo.jpg", "", 200, photo, "image/jpeg", photo_att},
        {"a/b/photo.jpg", "", 200, photo, "image/jpeg", photo_att},
        {"..\\photo.jpg", "", 200, photo, "image/jpeg", photo_att},
        {"lien.jpg", "", 200, photo, "image/jpeg", "attachment; filename=\"lien.jpg\"; filename*=UTF-8''lien.jpg"},
        {"photo.jpg", "&inline=1", 200, photo, "image/jpeg",
         "inline; filename=\"photo.jpg\"; filename*=UTF-8''photo.jpg"},
        {"photo.jpg", "&inline=true", 200, photo, "image/jpeg", photo_att},
        {"photo.jpg", "&inline=0", 200, photo, "image/jpeg", photo_att},
        {"photo.jpg", "&inline=", 200, photo, "image/jpeg", photo_att},
        {"notes.txt", "", 200, "des notes\n", "text/plain; charset=utf-8",
         "attachment; filename=\"notes.txt\"; filename*=UTF-8''notes.txt"},
        {"été.jpg", "", 200, accented, "image/jpeg",
         "attachment; filename=\"ete.jpg\"; filename*=UTF-8''%C3%A9t%C3%A9.jpg"},
        {"x/été.jpg", "&inline=1", 200, accented, "image/jpeg",
         "inline; filename=\"ete.jpg\"; filename*=UTF-8''%C3%A9t%C3%A9.jpg"},
        {"ete.jpg", "", 200, twin, "image/jpeg", "attachment; filename=\"ete.jpg\"; filename*=UTF-8''ete.jpg"},
        {"êté.jpg", "", 200, twin, "image/jpeg", "attachment; filename=\"ete.jpg\"; filename*=UTF-8''ete.jpg"},
        {"àbsent.jpg", "", 404, "Fichier introuvable", "", ""},
        {"absent.jpg", "", 404, "Fichier introuvable", "", ""},
        {"album.jpg", "", 404, "Fichier introuvable", "", ""},
        {"âlb.jpg", "", 200, "jumeau", "image/jpeg", "attachment; filename=\"alb.jpg\"; filename*=UTF-8''alb.jpg"},
        {"sub/", "", 400, "Fichier invalide", "", ""},
        {"x\\..", "", 400, "Fichier invalide", "", ""},
        // Never served as something a browser would run, even inline.
        {"page.html", "&inline=1", 200, "<script>alert(1)</script>", "application/octet-stream",
         "inline; filename=\"page.html\"; filename*=UTF-8''page.html"},
        {"dessin.svg", "&inline=1", 200, "<svg xmlns='http://www.w3.org/2000/svg'/>", "application/octet-stream",
         "inline; filename=\"dessin.svg\"; filename*=UTF-8''dessin.svg"},
        {"brut", "", 200, "sans extension", "application/octet-stream",
         "attachment; filename=\"brut\"; filename*=UTF-8''brut"},
    };
    for (const Case& c : cases) {
        if (!link && c.path == "lien.jpg") continue;
        const auto a = http_get(url("/download/" + url_path(c.path), c.query));
        const auto b = http_get(url("/download-pc-file/" + url_path(c.path), c.query));
        const std::string what = c.path + c.query;
        EXPECT_EQ(a.status, c.status) << what;
        EXPECT_TRUE(a.body == c.body) << what << ": " << a.body.size() << " bytes";
        if (!c.type.empty()) {
            EXPECT_EQ(a.header("content-type"), c.type) << what;
            EXPECT_EQ(a.header("content-disposition"), c.disposition) << what;
            EXPECT_EQ(a.header("accept-ranges"), "bytes") << what;
            EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << what;
            EXPECT_EQ(a.header("content-security-policy"), "sandbox") << what;
            EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size())) << what;
        }
        EXPECT_EQ(b.status, a.status) << what;
        EXPECT_TRUE(b.body == a.body) << what;
        auto ha = a.headers, hb = b.headers;
        ha.erase("date");
        hb.erase("date");
        EXPECT_EQ(ha, hb) << what;
    }
}

// Names the sanitiser changes are found through a short-lived index of the folder: a file
// added, removed or replaced since is seen at once.
TEST_F(SendFolder, FilesFoundByTheirListedNameFollowTheFolder) {
    const std::string url_a = url("/download/" + url_path("été.jpg"));
    EXPECT_EQ(http_get(url_a).status, 404);
    put("été.jpg", "premier");
    EXPECT_EQ(http_get(url_a).body, "premier");
    fs::remove(send / path_from_utf8("été.jpg"));
    EXPECT_EQ(http_get(url_a).status, 404);
    put("nouveau.jpg", "second");
    fs::rename(send / "nouveau.jpg", send / path_from_utf8("été.jpg"));
    EXPECT_EQ(http_get(url_a).body, "second");
#ifndef _WIN32
    // Where names differ by case alone (Windows takes them for one).
    put("Été.jpg", "autre");
    EXPECT_EQ(http_get(url("/download/" + url_path("Été.jpg"))).body, "autre");
    EXPECT_EQ(http_get(url_a).body, "second");
#endif
}

#ifndef _WIN32  // a backslash is a separator to Windows, never part of a name
// A name listed with a backslash (a legal character here) is fetched by that listed name;
// everything else keeps the old rule: what follows the last "/" or "\" of the path. The name
// the file is saved under is the archive's, which has "_" for the backslash.
TEST_F(SendFolder, NamesWithABackslashAreFetchedByTheirListedName) {
    const std::string listed = random_bytes(3000, 40), tail = random_bytes(2000, 41), photo = random_bytes(1000, 42);
    put("back\\slash.jpg", listed);
    put("slash.jpg", tail);
    put("photo.jpg", photo);

    const auto list = nlohmann::json::parse(http_get(url("/list-files")).body);
    bool seen = false;
    for (const auto& f : list.at("files")) seen = seen || f.at("name") == "back\\slash.jpg";
    EXPECT_TRUE(seen) << "listed under its name on disk";

    const std::string saved = "attachment; filename=\"back_slash.jpg\"; filename*=UTF-8''back_slash.jpg";
    struct Case {
        std::string path;
        std::string body;
        std::string disposition;  // empty: not checked
    };
    const Case cases[] = {
        {"back\\slash.jpg", listed, saved},
        {"dossier/back\\slash.jpg", listed, saved},
        {"slash.jpg", tail, "attachment; filename=\"slash.jpg\"; filename*=UTF-8''slash.jpg"},
        {"autre\\slash.jpg", tail, ""},  // not a listed name: the part after the last "\"
        {"x\\photo.jpg", photo, ""},
        {"a/b/photo.jpg", photo, ""},
    };
    for (const Case& c : cases) {
        for (const std::string route : {"/download/", "/download-pc-file/"}) {
            const auto r = http_get(url(route + url_path(c.path)));
            EXPECT_EQ(r.status, 200) << route << c.path;
            EXPECT_TRUE(r.body == c.body) << route << c.path << ": " << r.body.size() << " bytes";
            if (!c.disposition.empty()) {
                EXPECT_EQ(r.header("content-disposition"), c.disposition) << c.path;
            }
        }
    }

    // The archive holds it under the name a single download saves it as.
    const std::string zip = http_get(url("/download-all")).body;
    EXPECT_NE(zip.find("back_slash.jpg"), std::string::npos);
    EXPECT_EQ(zip.find("back\\slash.jpg"), std::string::npos);
}
#endif

// A download cut short is resumed by the phone with Range and the validator it was given
// (If-Range): the rest of the same file, or the whole file when it changed since.
class ResumedDownloads : public SendFolder {
protected:
    void SetUp() override {
        ctx.clock = &clock;
        SendFolder::SetUp();
    }
    test::FixedClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
};

TEST_F(ResumedDownloads, RestOfTheSameFileOrTheWholeNewOne) {
    const std::string first = random_bytes(200000, 50);
    const fs::path p = put("film.mp4", first);
    const auto whole = http_get(url("/download/film.mp4"));
    ASSERT_EQ(whole.status, 200);
    ASSERT_TRUE(whole.body == first);
    const std::string tag = whole.header("etag");
    const std::string date = whole.header("last-modified");
    ASSERT_GE(tag.size(), 3u);
    EXPECT_EQ(tag.front(), '"') << "a strong tag";
    EXPECT_EQ(date, http_date(test::info_of(p).mtime));
    // Kept by the phone, asked about again before each use: a reload costs a 304.
    EXPECT_EQ(whole.header("cache-control"), "private, no-cache");
    EXPECT_EQ(http_get(url("/download-pc-file/film.mp4")).header("etag"), tag);

    // Resumed under a validator that holds: exactly the rest, with the same headers as before.
    const std::uint64_t cut = 123457;
    for (const std::string& validator : {tag, date}) {
        const auto rest = http_get(url("/download/film.mp4"),
                                   {"Range: bytes=" + std::to_string(cut) + "-", "If-Range: " + validator});
        EXPECT_EQ(rest.status, 206) << validator;
        EXPECT_TRUE(rest.body == first.substr(cut)) << validator << ": " << rest.body.size() << " bytes";
        EXPECT_EQ(rest.header("content-range"), "bytes 123457-199999/200000") << validator;
        EXPECT_EQ(rest.header("content-length"), std::to_string(first.size() - cut));
        EXPECT_EQ(rest.header("etag"), tag);
        EXPECT_EQ(rest.header("last-modified"), date);
        for (const char* h : {"content-type", "content-disposition", "accept-ranges", "x-content-type-options",
                              "content-security-policy", "cache-control"})
            EXPECT_EQ(rest.header(h), whole.header(h)) << h;
    }
    // Validators that don't hold, or don't count: the whole file.
    const std::string other_date = http_date(test::info_of(p).mtime - 1);
    for (const std::string& validator : {"W/" + tag, std::string("\"ailleurs\""), other_date, std::string("x")}) {
        const auto r = http_get(url("/download/film.mp4"), {"Range: bytes=100-199", "If-Range: " + validator});
        EXPECT_EQ(r.status, 200) << validator;
        EXPECT_TRUE(r.body == first) << validator;
        EXPECT_EQ(r.header("content-range"), "") << validator;
    }
    // A date is no validator for a file modified within the second: it may change again
    // without its date moving.
    clock.set(std::chrono::system_clock::time_point{std::chrono::seconds(test::info_of(p).mtime)});
    EXPECT_EQ(http_get(url("/download/film.mp4"), {"Range: bytes=100-199", "If-Range: " + date}).status, 200);
    clock.set(std::chrono::system_clock::now() + std::chrono::hours(1));

    // The phone's copy is current: 304 with the validators and nothing else.
    for (const std::string& inm : {tag, "W/" + tag, "\"x\", " + tag}) {
        const auto same = http_get(url("/download/film.mp4"), {"If-None-Match: " + inm});
        EXPECT_EQ(same.status, 304) << inm;
        EXPECT_EQ(same.body, "");
        EXPECT_EQ(same.header("etag"), tag);
        EXPECT_EQ(same.header("last-modified"), date);
        EXPECT_EQ(same.header("cache-control"), "private, no-cache");
    }

    // Rewritten with the same size and its time put back (cp -p): the old tag no longer holds.
    ASSERT_TRUE(test::change_clock_passed(p));
    const auto when = platform::modification_time(p);
    ASSERT_TRUE(when);
    const std::string second = random_bytes(first.size(), 51);
    test::write_file(p, second);
    std::error_code ec;
    ASSERT_TRUE(platform::set_modification_time(p, *when, ec)) << ec.message();
    const auto r = http_get(url("/download/film.mp4"), {"Range: bytes=123457-", "If-Range: " + tag});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == second) << r.body.size() << " bytes";
    EXPECT_NE(r.header("etag"), tag);
    EXPECT_EQ(http_get(url("/download/film.mp4"), {"If-None-Match: " + tag}).status, 200);
}

// A file whose time was set after it was written (a copy that kept the camera's time, or a
// rewrite that put the old time back) can't be told from another by its date: only its tag
// resumes it.
TEST_F(ResumedDownloads, DateOfAFileWhoseTimeWasSetIsNoValidator) {
    const std::string bytes = random_bytes(5000, 52);
    const fs::path p = put("ancien.mp4", bytes);
    std::error_code ec;
    ASSERT_TRUE(platform::set_modification_time(
        p, std::chrono::sys_days{std::chrono::year{2023} / 5 / 17} + std::chrono::hours(9), ec))
        << ec.message();
    const auto whole = http_get(url("/download/ancien.mp4"));
    EXPECT_EQ(whole.header("last-modified"), "Wed, 17 May 2023 09:00:00 GMT");
    const struct {
        std::string validator;
        long status;
    } cases[] = {{whole.header("etag"), 206}, {whole.header("last-modified"), 200}};
    for (const auto& c : cases) {
        const auto r = http_get(url("/download/ancien.mp4"), {"Range: bytes=1000-", "If-Range: " + c.validator});
        EXPECT_EQ(r.status, c.status) << c.validator;
        EXPECT_TRUE(r.body == (c.status == 206 ? bytes.substr(1000) : bytes)) << c.validator;
    }
}

TEST_F(SendFolder, EmptyFileAndHead) {
    put("vide.jpg", "");
    auto r = http_get(url("/download/vide.jpg"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-length"), "0");

    put("photo.jpg", random_bytes(4096, 7));
    r = test::http_request("HEAD", url("/download/photo.jpg"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-length"), "4096");
}

}  // namespace
}  // namespace plovarin
