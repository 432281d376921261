#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/ascii_text.h"
#include "core/platform.h"
#include "server/filename.h"
#include "server/send_server.h"
#include "server/zip_stream.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::random_bytes;

struct Command {
    int status = -1;
    std::string output;
};

Command run(const std::string& command) {
    Command r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Reads the archive with Python's zipfile, not with anything of ours: one JSON object per entry
// with its flags, method, times and whether its bytes equal the file of the same name in the
// folder given.
const char* INSPECT = R"PY(
import json, struct, sys, time, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    ut = None
    e = i.extra
    while len(e) >= 4:
        tag, size = struct.unpack('<HH', e[:4])
        if tag == 0x5455 and size >= 5 and e[4] & 1:
            ut = struct.unpack('<i', e[5:9])[0]
        e = e[4 + size:]
    with z.open(i) as f:
        data = f.read()
    src = os.path.join(sys.argv[2], i.filename)
    same = os.path.isfile(src) and open(src, 'rb').read() == data
    out.append({'name': i.filename, 'utf8': bool(i.flag_bits & 0x800), 'method': i.compress_type,
                'dos': list(i.date_time), 'dos_epoch': time.mktime(i.date_time + (0, 0, -1)),
                'ut': ut, 'same': same, 'size': i.file_size, 'csize': i.compress_size,
                'head': data[:64].decode('latin-1')})
print(json.dumps(out))
)PY";

nlohmann::json inspect(const fs::path& zip, const fs::path& folder, const fs::path& scratch) {
    test::write_file(scratch / "inspect.py", INSPECT);
    const Command r = run("python3 " + quoted(scratch / "inspect.py") + " " + quoted(zip) + " " + quoted(folder));
    EXPECT_EQ(r.status, 0) << r.output;
    return nlohmann::json::parse(r.output, nullptr, false);
}

void set_mtime(const fs::path& p, std::int64_t epoch) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(epoch));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

class ZipDownload : public test::SendServer {
protected:
    static void SetUpTestSuite() { platform::tune_allocator(); }

    // Fetches the archive into a file and checks it with three readers that are not ours. An
    // archive of media that are compressed already has its length announced, exactly; one that
    // holds .bmp or .avi files, which are really compressed, is sent chunked.
    fs::path fetch(bool python_test = true, bool known_length = true) {
        const auto r = http_get(url("/download-all"));
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_EQ(r.header("content-type"), "application/zip");
        EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"Plovarin_Fichiers.zip\"");
        if (known_length) {
            EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
            EXPECT_EQ(r.header("transfer-encoding"), "");
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
            EXPECT_NE(r.header("etag"), "");
        } else {
            EXPECT_EQ(r.header("transfer-encoding"), "chunked");
            EXPECT_EQ(r.header("content-length"), "");
            EXPECT_EQ(r.header("etag"), "");
        }
        const fs::path zip = tmp / "archive.zip";
        test::write_file(zip, r.body);
        expect_readers_accept(zip, python_test);
        return zip;
    }

    // Python's zipfile, unzip and bsdtar all read the archive through, CRCs checked.
    static void expect_readers_accept(const fs::path& zip, bool python_test = true) {
        for (const std::string tool : {"python3 -m zipfile -t", "unzip -tq", "bsdtar -tf"}) {
            if (!python_test && tool.rfind("python3", 0) == 0) continue;
            const Command t = run(tool + " " + quoted(zip) + " >/dev/null");
            EXPECT_EQ(t.status, 0) << tool << ": " << t.output.substr(0, 2000);
        }
    }
};

TEST_F(ZipDownload, MediaOnlyUnderBareNamesReadByOtherReaders) {
    put("photo.jpg", random_bytes(300 * 1024, 21));
    put("été.jpg", random_bytes(5000, 22));
    put("clip.MP4", std::string(100000, 'a'));  // a video goes in as stored blocks, still Deflate
    put("vide.png", "");
    put("notes.txt", "pas un média");
    fs::create_directories(send / "album.jpg");
    test::write_file(send / "album.jpg" / "dedans.jpg", "sous-dossier");
    test::write_file(tmp / "ailleurs.webp", random_bytes(100, 23));
    fs::create_symlink(tmp / "ailleurs.webp", send / "lien.webp");
    fs::create_symlink(tmp / "nulle-part.jpg", send / "casse.jpg");
    put("vieux.gif", "GIF89a");
    const std::int64_t old = 170000000;  // 1975, before what DOS time can hold
    set_mtime(send / "vieux.gif", old);
    const std::int64_t recent = 1700000001;  // an odd second: DOS time has 2-second steps
    set_mtime(send / "photo.jpg", recent);

    const fs::path zip = fetch();
    // The link is stored under its own name with the target's bytes; compare against the folder.
    const auto entries = inspect(zip, send, tmp.path());
    ASSERT_TRUE(entries.is_array());
    std::set<std::string> names;
    for (const auto& e : entries) {
        const std::string name = e.at("name");
        names.insert(name);
        EXPECT_TRUE(e.at("same").get<bool>()) << name;
        EXPECT_EQ(e.at("method"), 8) << name;  // Deflate
        EXPECT_EQ(e.at("utf8").get<bool>(), name == "été.jpg") << name;
        const auto mtime =
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(fs::last_write_time(send / path_from_utf8(name))).time_since_epoch())
                .count();
        if (name == "vieux.gif") {
            EXPECT_EQ(e.at("dos"), nlohmann::json({1980, 1, 1, 0, 0, 0}));
            EXPECT_EQ(e.at("ut"), old);  // the real date is kept beside it
        } else {
            EXPECT_NEAR(e.at("dos_epoch").get<double>(), static_cast<double>(mtime), 2.0) << name;
            EXPECT_EQ(e.at("ut"), mtime) << name;
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"photo.jpg", "été.jpg", "clip.MP4", "vide.png", "lien.webp", "vieux.gif"}));
    EXPECT_EQ(entries.size(), names.size());
}

// Whatever bytes a name holds on disk (Latin-1 from an old USB stick, junk), the listing, the
// single download and the archive agree on one valid UTF-8 name for it, and the server lives on.
TEST_F(ZipDownload, OddNamesGoByOneNameInTheListTheDownloadAndTheArchive) {
    struct Case {
        std::string on_disk;  // raw bytes
        std::string listed;   // UTF-8
    };
    const Case cases[] = {
        {"Vacances_\xe9t\xe9.jpg", "Vacances_\xc3\xa9t\xc3\xa9.jpg"},                        // Latin-1
        {"bad\xff\xfe.jpg", "bad\xc3\xbf\xc3\xbe.jpg"},                                      // never UTF-8
        {"coup\xc3.png", "coup\xc3\x83.png"},                                                // a sequence cut short
        {"long\xc0\xaf.gif", "long\xc3\x80\xc2\xaf.gif"},                                    // an overlong "/"
        {"\xed\xa0\x80moiti\xc3\xa9.mp4", "\xc3\xad\xc2\xa0\xc2\x80moiti\xc3\xa9.mp4"},      // a surrogate
        {"\xe9t\xc3\xa9 m\xc3\xaal\xe9.webm", "\xc3\xa9t\xc3\xa9 m\xc3\xaal\xc3\xa9.webm"},  // half and half
        {"\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage.webp", "\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage.webp"},
        {"photo #1 (100%) ?.jpg", "photo #1 (100%) ?.jpg"},
        {"guillemets \"et\" 'apostrophes'.png", "guillemets \"et\" 'apostrophes'.png"},
        {"appareil \xf0\x9f\x93\xb7.jpg", "appareil \xf0\x9f\x93\xb7.jpg"},
        {"a;b,c&d=e+f.mov", "a;b,c&d=e+f.mov"},
        {"tab\tret\x01.jpg", "tab\tret\x01.jpg"},
    };
    std::map<std::string, std::string> expected;  // listed name -> bytes
    unsigned seed = 100;
    for (const Case& c : cases) {
        const std::string bytes = random_bytes(1000 + seed, seed);
        ++seed;
        test::write_file(send / fs::path(c.on_disk), bytes);
        expected[c.listed] = bytes;
    }

    const auto list = http_get(url("/list-files"));
    ASSERT_EQ(list.status, 200);
    std::set<std::string> listed;
    const auto listing = nlohmann::json::parse(list.body);
    for (const auto& f : listing.at("files")) listed.insert(f.at("name").get<std::string>());
    std::set<std::string> want;
    for (const auto& [name, bytes] : expected) want.insert(name);
    EXPECT_EQ(listed, want) << list.body;

    for (const auto& [name, bytes] : expected) {
        const auto r = http_get(url("/download/" + test::url_path(name)));
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_TRUE(r.body == bytes) << name << ": " << r.body.size() << " bytes";
    }

    // Python's zipfile, not anything of ours: each entry's name and bytes.
    const fs::path zip = fetch();
    test::write_file(tmp / "names.py", R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps({i.filename: z.read(i).hex() for i in z.infolist()}))
)PY");
    const Command py = run("python3 " + quoted(tmp / "names.py") + " " + quoted(zip));
    ASSERT_EQ(py.status, 0) << py.output;
    const auto archived = nlohmann::json::parse(py.output);
    EXPECT_EQ(archived.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        ASSERT_TRUE(archived.contains(name)) << name;
        std::string hex;
        for (const unsigned char ch : bytes) {
            static constexpr char HEX[] = "0123456789abcdef";
            hex += HEX[ch >> 4];
            hex += HEX[ch & 15];
        }
        EXPECT_TRUE(archived.at(name).get<std::string>() == hex) << name;
    }

    EXPECT_EQ(http_get(url("/list-pc-files")).status, 200);
}

// Deflate's stored blocks hold at most 65,535 bytes: the sizes around that edge, an empty file,
// and the two kinds that are really compressed.
TEST_F(ZipDownload, FoldersOfEveryShapeReadByOtherReaders) {
    struct File {
        std::string name;
        std::string bytes;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        bool known_length;
    };
    const std::vector<Case> cases = {
        {"one empty file", {{"vide.jpg", ""}}, true},
        {"block edges",
         {{"a.jpg", random_bytes(65535, 60)},
          {"b.png", random_bytes(65536, 61)},
          {"c.webp", random_bytes(131070, 62)},
          {"d.mov", "x"}},
         true},
        {"bitmaps and AVI compress",
         {{"photo.jpg", random_bytes(70000, 63)},
          {"image.BMP", std::string(300000, '\x7f')},
          {"film.avi", random_bytes(200000, 64)},
          {"vide.bmp", ""}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(send);
        fs::create_directories(send);
        for (const File& f : c.files) put(f.name, f.bytes);
        const fs::path zip = fetch(true, c.known_length);
        const auto entries = inspect(zip, send, tmp.path());
        ASSERT_TRUE(entries.is_array());
        EXPECT_EQ(entries.size(), c.files.size());
        for (const auto& e : entries) {
            const std::string name = e.at("name");
            EXPECT_TRUE(e.at("same").get<bool>()) << name;
            EXPECT_EQ(e.at("method"), 8) << name;
            const std::uint64_t size = e.at("size");
            const std::uint64_t csize = e.at("csize");
            const std::string ext = ascii_lower(split_extension(name).second);
            if (ext == ".bmp" || ext == ".avi") {
                if (name == "image.BMP") {
                    EXPECT_LT(csize, size / 100) << name;
                }
            } else {
                // Stored blocks: 5 bytes of block head per 65,535 bytes, one block at least.
                const std::uint64_t blocks = size == 0 ? 1 : (size + 65534) / 65535;
                EXPECT_EQ(csize, size + 5 * blocks) << name;
            }
        }
    }
}

// Windows tools take "\" for a folder separator: "..\..\x.jpg" from a Linux folder would be
// written outside the folder the archive is extracted into.
TEST_F(ZipDownload, BackslashesLeaveNoFolderPartInNames) {
    put("..\\..\\x.jpg", "dehors");
    put("a\\b.png", "dossier");
    put("sain.jpg", "sain");
    const fs::path zip = fetch();
    const auto entries = inspect(zip, send, tmp.path());
    ASSERT_TRUE(entries.is_array());
    std::map<std::string, std::string> got;
    for (const auto& e : entries) got[e.at("name")] = e.at("head");
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {".._.._x.jpg", "dehors"}, {"a_b.png", "dossier"}, {"sain.jpg", "sain"}}));
}

// A resumed download asks for the rest of the archive: every range must be cut from the very bytes
// of the whole, wherever it starts (in a header, inside a file's data, across entries, in the
// central directory). The bytes follow from the folder's names, sizes and times alone: the same
// files in another folder give the same archive, and a server that never sent the files before
// (so it has no CRC of them yet) still makes the descriptors and central records right.
TEST_F(ZipDownload, RangesAreSlicesOfTheWholeArchive) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.jpg", random_bytes(70000, 70)},
        {"b.mp4", random_bytes(65536, 71)},
        {"c.png", ""},
        {"d.jpg", random_bytes(200000, 72)},
    };
    for (const auto& [name, bytes] : files) {
        put(name, bytes);
        set_mtime(send / name, 1700000000);
    }
    const auto whole = http_get(url("/download-all"));
    ASSERT_EQ(whole.status, 200);
    const std::string& all = whole.body;
    const std::string etag = whole.header("etag");
    const std::uint64_t size = all.size();

    const fs::path copy = tmp / "copie";
    fs::create_directories(copy);
    for (const auto& [name, bytes] : files) {
        test::write_file(copy / name, bytes);
        set_mtime(copy / name, 1700000000);
    }
    // The copy lists its files in its own order; the archive follows that order, so only a copy
    // listed alike must give the same bytes.
    std::vector<std::string> order_send, order_copy;
    for (const auto& e : fs::directory_iterator(send)) order_send.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(copy)) order_copy.push_back(e.path().filename().string());
    // The copy's files are other files: its archive has the same bytes under a tag of its own.
    std::string tag = etag;
    if (order_send == order_copy) {
        state.set_send_folder(copy);
        const auto copied = http_get(url("/download-all"));
        EXPECT_TRUE(copied.body == all);
        tag = copied.header("etag");
    }

    const std::uint64_t d_data = all.find("d.jpg") + 5 + 9 + 1000;             // name, time field, into the data
    const std::uint64_t b_header = all.find(std::string("PK\x03\x04", 4), 1);  // the second entry
    const std::uint64_t central = all.rfind(std::string("PK\x01\x02", 4));
    ASSERT_LT(d_data, central);
    struct Slice {
        const char* what;
        std::string header;
        std::uint64_t first, last;
    };
    const std::vector<Slice> slices = {
        {"first byte", "bytes=0-0", 0, 0},
        {"inside a file", "bytes=" + std::to_string(d_data) + "-" + std::to_string(d_data + 99999), d_data,
         d_data + 99999},
        {"from inside a file to the end", "bytes=" + std::to_string(d_data) + "-", d_data, size - 1},
        {"across an entry boundary", "bytes=" + std::to_string(b_header - 100) + "-" + std::to_string(b_header + 100),
         b_header - 100, b_header + 100},
        {"central directory", "bytes=" + std::to_string(central + 3) + "-" + std::to_string(size - 2), central + 3,
         size - 2},
        {"suffix", "bytes=-40", size - 40, size - 1},
        {"last byte past the end", "bytes=5-" + std::to_string(size + 1000), 5, size - 1},
    };
    for (const Slice& sl : slices) {
        SCOPED_TRACE(sl.what);
        const auto r = http_get(url("/download-all"), {"Range: " + sl.header});
        ASSERT_EQ(r.status, 206) << r.error;
        EXPECT_EQ(r.header("content-range"),
                  "bytes " + std::to_string(sl.first) + "-" + std::to_string(sl.last) + "/" + std::to_string(size));
        EXPECT_EQ(r.header("content-length"), std::to_string(sl.last - sl.first + 1));
        EXPECT_EQ(r.header("etag"), tag);
        EXPECT_TRUE(r.body == all.substr(sl.first, sl.last - sl.first + 1)) << r.body.size() << " bytes";
    }

    const auto beyond = http_get(url("/download-all"), {"Range: bytes=" + std::to_string(size) + "-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("content-range"), "bytes */" + std::to_string(size));

    // If-Range: the range while the archive is the same, the whole new archive once it isn't.
    const auto same = http_get(url("/download-all"), {"Range: bytes=100-", "If-Range: " + tag});
    EXPECT_EQ(same.status, 206);
    EXPECT_TRUE(same.body == all.substr(100));
    test::write_file(state.send_folder() / "e.jpg", "nouvelle");
    const auto changed = http_get(url("/download-all"), {"Range: bytes=100-", "If-Range: " + tag});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("etag"), tag);
    const auto fresh = http_get(url("/download-all"));
    EXPECT_EQ(changed.header("etag"), fresh.header("etag"));
    EXPECT_TRUE(changed.body == fresh.body);
    EXPECT_EQ(changed.header("content-length"), std::to_string(fresh.body.size()));
    // A date, which we never gave, can't vouch for anything either.
    const auto dated = http_get(url("/download-all"), {"Range: bytes=100-", "If-Range: Tue, 15 Nov 1994 08:12:31 GMT"});
    EXPECT_EQ(dated.status, 200);
}

// A file rewritten in place with other bytes, its size and time put back (cp -p, rsync): the
// archive is another archive. A download resumed under the old tag gets the whole new one, and
// ranges made after the rewrite carry the new file's CRCs, never those kept from the old bytes.
TEST_F(ZipDownload, AFileRewrittenWithItsSizeAndTimePutBackIsANewArchive) {
    const auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::sys_days{std::chrono::year{2023} / 5 / 17} + std::chrono::hours(9) +
        std::chrono::nanoseconds(123456700));
    const std::string first = random_bytes(300000, 95), second = random_bytes(first.size(), 96);
    put("a.jpg", random_bytes(70000, 94));
    const fs::path film = put("film.mp4", first);
    std::error_code ec;
    for (const char* name : {"a.jpg", "film.mp4"})
        ASSERT_TRUE(platform::set_modification_time(send / name, when, ec)) << ec.message();
    // Read whole once, so every CRC of the old bytes is known to the server.
    const auto old_archive = http_get(url("/download-all"));
    ASSERT_EQ(old_archive.status, 200);
    const std::string old_tag = old_archive.header("etag");

    const auto before = test::info_of(film);
    ASSERT_TRUE(test::change_clock_passed(film));
    test::write_file(film, second);
    ASSERT_TRUE(platform::set_modification_time(film, when, ec)) << ec.message();
    const auto after = test::info_of(film);
    ASSERT_EQ(after.size, before.size);
    ASSERT_EQ(after.mtime_ns, before.mtime_ns) << "the time put back as it was";

    const fs::path zip = fetch();
    const std::string now_all = test::read_file(zip);
    ASSERT_EQ(now_all.size(), old_archive.body.size());
    const std::string new_tag = http_get(url("/download-all")).header("etag");
    EXPECT_NE(new_tag, old_tag);
    const auto entries = inspect(zip, send, tmp.path());
    ASSERT_TRUE(entries.is_array());
    for (const auto& e : entries) EXPECT_TRUE(e.at("same").get<bool>()) << e.at("name");

    // Resumed under the old tag: the whole new archive.
    const auto resumed = http_get(url("/download-all"), {"Range: bytes=1000-", "If-Range: " + old_tag});
    EXPECT_EQ(resumed.status, 200);
    EXPECT_EQ(resumed.header("content-range"), "");
    EXPECT_EQ(resumed.header("etag"), new_tag);
    EXPECT_TRUE(resumed.body == now_all) << resumed.body.size() << " bytes";

    // Ranges of the new archive whose CRCs come from what the server knows, not from bytes it
    // reads: each joined to the bytes before it must make the new archive, sound to every reader.
    const std::uint64_t size = now_all.size();
    const std::uint64_t central = static_cast<unsigned char>(now_all[size - 6]) |
                                  static_cast<unsigned char>(now_all[size - 5]) << 8 |
                                  static_cast<unsigned char>(now_all[size - 4]) << 16 |
                                  static_cast<std::uint64_t>(static_cast<unsigned char>(now_all[size - 3])) << 24;
    const std::uint64_t film_data = now_all.find("film.mp4") + 8 + 9;
    ASSERT_LT(film_data + 200000, central);
    const struct {
        const char* what;
        std::uint64_t first;
    } ranges[] = {{"from inside the rewritten file", film_data + 200000}, {"central directory", central}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.what);
        const auto part =
            http_get(url("/download-all"), {"Range: bytes=" + std::to_string(r.first) + "-", "If-Range: " + new_tag});
        ASSERT_EQ(part.status, 206);
        const std::string joined = now_all.substr(0, r.first) + part.body;
        EXPECT_TRUE(joined == now_all);
        const fs::path out = tmp / "joined.zip";
        test::write_file(out, joined);
        expect_readers_accept(out);
    }
}

// Asked again with the archive's tag, an unchanged folder costs a 304 and no archive, as a
// single file does; once the folder changes, or when the archive has no tag, it is sent whole.
TEST_F(ZipDownload, AnUnchangedArchiveAskedWithItsTagIsNotSentAgain) {
    put("a.jpg", random_bytes(70000, 60));
    put("b.mp4", random_bytes(1000, 61));
    const auto whole = http_get(url("/download-all"));
    ASSERT_EQ(whole.status, 200);
    const std::string tag = whole.header("etag");
    ASSERT_NE(tag, "");
    for (const std::vector<std::string>& asked : std::vector<std::vector<std::string>>{
             {"If-None-Match: " + tag},
             {"If-None-Match: W/" + tag},
             {"If-None-Match: \"x\", " + tag},
             {"If-None-Match: *"},
             {"If-None-Match: " + tag, "Range: bytes=100-"},  // the validator comes first
         }) {
        SCOPED_TRACE(asked[0]);
        const auto r = http_get(url("/download-all"), asked);
        EXPECT_EQ(r.status, 304);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("etag"), tag);
        EXPECT_EQ(r.header("content-range"), "");
        EXPECT_EQ(r.header("content-disposition"), "");
    }
    EXPECT_EQ(http_get(url("/download-all"), {"If-None-Match: \"autre\""}).status, 200);

    test::write_file(send / "c.jpg", "nouvelle");
    const auto changed = http_get(url("/download-all"), {"If-None-Match: " + tag});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("etag"), tag);
    EXPECT_TRUE(changed.body.size() > whole.body.size());

    // A .bmp is compressed: the length is unknown and there is no tag to match.
    put("d.bmp", std::string(1000, 'b'));
    const auto chunked = http_get(url("/download-all"), {"If-None-Match: *"});
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.header("etag"), "");
}

// HEAD answers carry no body: on a kept-alive connection, the next answer follows the head at once.
// An archive of unknown length can't be framed without a body, so that connection closes instead.
TEST_F(ZipDownload, HeadSendsNoBodyBytes) {
    put("photo.jpg", random_bytes(100000, 80));
    const std::string get_length = http_get(url("/download-all")).header("content-length");
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "known length" : "chunked");
        if (!known) put("image.bmp", std::string(1000, 'b'));
        test::RawClient c(server->port());
        ASSERT_TRUE(c.connected());
        const std::string target = "/download-all?token=" + test::SEND_TOKEN;
        c.send_all("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET /ping?token=" + test::SEND_TOKEN +
                   " HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed = false;
        const std::string got = c.read(1 << 20, 1500, &closed);
        const auto head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got;
        ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
        const std::string head = got.substr(0, head_end);
        const std::string rest = got.substr(head_end + 4);
        if (known) {
            EXPECT_NE((head + "\r\n").find("Content-Length: " + get_length + "\r\n"), std::string::npos) << head;
            EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << rest.substr(0, 100);
        } else {
            EXPECT_EQ(rest, "");
            EXPECT_TRUE(closed);
        }
    }
}

// A stored entry's size is part of the layout before its file is opened again to be sent: a file
// that changed size since can only cut the stream, never end the archive as if it were whole.
TEST_F(ZipDownload, AFileResizedSinceTheStartCutsTheStream) {
    for (const std::int64_t change : {+1000, -1000}) {
        SCOPED_TRACE(change);
        fs::remove_all(send);
        fs::create_directories(send);
        // Larger than what the socket buffers hold, so that the server is still in the first file.
        put("a.jpg", random_bytes(24 << 20, 90));
        put("b.jpg", random_bytes(24 << 20, 91));
        test::RawClient c(server->port());
        ASSERT_TRUE(c.connected());
        c.send_all("GET /download-all?token=" + test::SEND_TOKEN + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got = c.read(64 * 1024, 5000);
        ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
        // The server is held in the first file by the full socket buffers; both change.
        for (const char* name : {"a.jpg", "b.jpg"}) fs::resize_file(send / name, (24 << 20) + change);
        bool closed = false;
        got += c.read(std::size_t(64) << 20, 10000, &closed);
        EXPECT_TRUE(closed);
        const auto head_end = got.find("\r\n\r\n");
        const auto cl = got.find("Content-Length: ");
        ASSERT_NE(cl, std::string::npos);
        EXPECT_LT(got.size() - head_end - 4, std::stoull(got.substr(cl + 16)));
    }
}

TEST_F(ZipDownload, NothingToSendIsANotFound) {
    const std::string empty_json = R"({"error":"Le dossier est vide"})";
    auto r = http_get(url("/download-all"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, empty_json);
    EXPECT_EQ(r.header("content-type"), "application/json");

    put("notes.txt", "texte");
    fs::create_directories(send / "sous-dossier");
    test::write_file(send / "sous-dossier" / "photo.jpg", "caché");
    fs::create_symlink(tmp / "nulle-part.jpg", send / "casse.jpg");
    r = http_get(url("/download-all"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, empty_json);

    for (const fs::path& where : {tmp / "absent", send / "notes.txt"}) {
        state.set_send_folder(where);
        r = http_get(url("/download-all"));
        EXPECT_EQ(r.status, 404) << where;
        EXPECT_EQ(r.body, "Dossier introuvable") << where;
    }
}

TEST_F(ZipDownload, MoreThan65535EntriesMakeAZip64Archive) {
    constexpr int COUNT = 65600;
    for (int i = 0; i < COUNT; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%05d.jpg", i);
        test::write_file(send / name, std::string(1, static_cast<char>(i)));
    }
    const fs::path zip = fetch(false);  // zipfile's own test takes seconds here; unzip checks every CRC
    const Command r =
        run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
            "print(len(z.infolist()), len(set(i.filename for i in z.infolist())))\" " +
            quoted(zip));
    EXPECT_EQ(r.output, std::to_string(COUNT) + " " + std::to_string(COUNT) + "\n");
    // The ZIP64 end-of-central-directory record is there (the classic one can't count past 65,535).
    const std::string bytes = test::read_file(zip);
    EXPECT_NE(bytes.rfind(std::string("PK\x06\x06", 4)), std::string::npos);
}

// A file over 4 GiB (sparse: its holes read as zeros and take no disk) needs ZIP64 sizes, and the
// entries after it ZIP64 offsets. Read back by unzip (every CRC), by bsdtar both from the central
// directory and as a stream (which walks the data descriptors), and by Python for the fields.
TEST_F(ZipDownload, FileOver4GiBMakesAZip64Archive) {
    const std::uint64_t big = (std::uint64_t(4) << 30) + 70000;
    {
        std::ofstream f(send / "grand.mp4", std::ios::binary);
        f << "début";
        f.seekp(static_cast<std::streamoff>(big - 3));
        f << "fin";
    }
    ASSERT_EQ(fs::file_size(send / "grand.mp4"), big);
    for (int i = 0; i < 4; ++i) put("petit" + std::to_string(i) + ".jpg", random_bytes(1000, 100 + i));

    const fs::path zip = tmp / "grand.zip";
    const fs::path head = tmp / "head.txt";
    // Written sparse, as it is mostly zeros: 4 GiB needn't reach the disk.
    const Command get = run("curl -sS --noproxy '*' -D " + quoted(head) + " '" + url("/download-all") +
                            "' | cp --sparse=always /dev/stdin " + quoted(zip));
    ASSERT_EQ(get.status, 0) << get.output;
    const std::string headers = test::read_file(head);
    const std::uint64_t size = fs::file_size(zip);
    EXPECT_NE(headers.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << headers;
    EXPECT_GT(size, big);
    for (const std::string& tool :
         {"unzip -tq " + quoted(zip), "bsdtar -tf " + quoted(zip), "cat " + quoted(zip) + " | bsdtar -tf -"}) {
        const Command t = run(tool + " >/dev/null");
        EXPECT_EQ(t.status, 0) << tool << ": " << t.output.substr(0, 2000);
    }
    const Command py =
        run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
            "print(sorted((i.filename, i.file_size, i.header_offset > 0xFFFFFFFF) for i in z.infolist())); "
            "print(z.read('petit3.jpg') == open(sys.argv[2], 'rb').read())\" " +
            quoted(zip) + " " + quoted(send / "petit3.jpg"));
    EXPECT_EQ(py.status, 0) << py.output;
    EXPECT_NE(py.output.find("('grand.mp4', " + std::to_string(big) + ", False)"), std::string::npos) << py.output;
    EXPECT_NE(py.output.find("True\n"), std::string::npos) << py.output;

    // Ranges past 4 GiB: inside the big file's data, and the central directory with its ZIP64 fields.
    std::ifstream in(zip, std::ios::binary);
    for (const std::uint64_t first : {(std::uint64_t(4) << 30) + 12345, size - 2000}) {
        std::string expected(std::min<std::uint64_t>(1000, size - first), '\0');
        in.seekg(static_cast<std::streamoff>(first));
        in.read(expected.data(), static_cast<std::streamsize>(expected.size()));
        const auto r = http_get(url("/download-all"), {"Range: bytes=" + std::to_string(first) + "-" +
                                                       std::to_string(first + expected.size() - 1)});
        EXPECT_EQ(r.status, 206);
        EXPECT_TRUE(r.body == expected) << first;
    }
}

struct SwitchOnFirstBytes {
    std::string body;
    std::function<void()> on_first;
    static size_t write(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<SwitchOnFirstBytes*>(user);
        if (self->body.empty() && self->on_first) self->on_first();
        self->body.append(data, size * n);
        return size * n;
    }
};

TEST_F(ZipDownload, RunningDownloadFinishesFromTheFolderItStartedWith) {
    for (int i = 0; i < 6; ++i) put("a" + std::to_string(i) + ".jpg", random_bytes(1024 * 1024, 30 + i));
    const fs::path other = tmp / "autre";
    fs::create_directories(other);
    test::write_file(other / "b.jpg", "autre dossier");

    SwitchOnFirstBytes sink;
    sink.on_first = [&] { state.set_send_folder(other); };
    CURL* curl = curl_easy_init();
    const std::string u = url("/download-all");
    curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &SwitchOnFirstBytes::write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // Slow enough that most of the archive is made after the switch.
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(4 * 1024 * 1024));
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 200);

    const fs::path zip = tmp / "archive.zip";
    test::write_file(zip, sink.body);
    const auto entries = inspect(zip, send, tmp.path());
    ASSERT_TRUE(entries.is_array());
    EXPECT_EQ(entries.size(), 6u);
    for (const auto& e : entries) EXPECT_TRUE(e.at("same").get<bool>()) << e.at("name");
    // New requests see the new folder.
    EXPECT_EQ(nlohmann::json::parse(http_get(url("/list-files")).body).at("files").at(0).at("name"), "b.jpg");
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

size_t take_one_chunk_then_leave(char*, size_t, size_t, void* user) {
    *static_cast<bool*>(user) = true;
    return 0;  // curl drops the connection
}

TEST_F(ZipDownload, ClientLeavingStopsTheArchiveAndClosesItsFiles) {
    for (int i = 0; i < 4; ++i) put("grand" + std::to_string(i) + ".mov", random_bytes(4 * 1024 * 1024, 40 + i));
    const std::size_t before = open_descriptors();

    bool got_bytes = false;
    CURL* curl = curl_easy_init();
    const std::string u = url("/download-all");
    curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take_one_chunk_then_leave);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got_bytes);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_WRITE_ERROR);
    curl_easy_cleanup(curl);
    EXPECT_TRUE(got_bytes);

    // The server notices the closed connection on its next send; then the stream, its folder walk
    // and its open file must all be gone.
    std::size_t now = open_descriptors();
    for (int i = 0; i < 500 && now > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = open_descriptors();
    }
    EXPECT_LE(now, before);
    EXPECT_EQ(http_get(url("/list-files")).status, 200);
}

// Reads the whole stream; a negative read() is where the server would cut the connection.
std::ptrdiff_t drain(ZipStream& zip, std::string& archive, const std::function<void()>& after_first_block) {
    std::vector<char> buf(64 * 1024);
    bool first = true;
    for (;;) {
        const auto n = zip.read(buf.data(), buf.size());
        if (n <= 0) return n;
        archive.append(buf.data(), static_cast<std::size_t>(n));
        if (first) after_first_block();
        first = false;
    }
}

// A file still being copied into the folder goes in as it was when its entry began.
TEST(ZipStreamAlone, FileGrowingMidEntryGoesInAsMeasured) {
    test::TempDir tmp;
    const fs::path folder = tmp / "envoi";
    fs::create_directories(folder);
    const std::string start = random_bytes(512 * 1024, 50);
    test::write_file(folder / "copie.mp4", start);

    std::shared_ptr<ZipStream> zip;
    ASSERT_EQ(ZipStream::open(folder, zip), ZipStream::Start::READY);
    std::string archive;
    const auto end = drain(*zip, archive, [&] {
        std::ofstream(folder / "copie.mp4", std::ios::binary | std::ios::app) << random_bytes(100 * 1024, 51);
    });
    EXPECT_EQ(end, 0);
    const fs::path out = tmp / "a.zip";
    test::write_file(out, archive);
    for (const std::string tool : {"python3 -m zipfile -t", "unzip -tq", "bsdtar -tf"}) {
        const Command t = run(tool + " " + quoted(out) + " >/dev/null");
        EXPECT_EQ(t.status, 0) << tool << ": " << t.output.substr(0, 2000);
    }
    const Command x = run("unzip -p " + quoted(out) + " copie.mp4");
    EXPECT_TRUE(x.output == start) << x.output.size() << " bytes";
}

// A file cut short under the archive can't end its entry honestly: the stream fails, so the
// phone sees a failed download rather than an archive that looks whole.
TEST(ZipStreamAlone, FileShrinkingMidEntryFailsTheStream) {
    test::TempDir tmp;
    const fs::path folder = tmp / "envoi";
    fs::create_directories(folder);
    const std::string bytes = random_bytes(512 * 1024, 52);
    test::write_file(folder / "retouche.mp4", bytes);

    std::shared_ptr<ZipStream> zip;
    ASSERT_EQ(ZipStream::open(folder, zip), ZipStream::Start::READY);
    std::string archive;
    const auto end = drain(*zip, archive, [&] { fs::resize_file(folder / "retouche.mp4", 200 * 1024); });
    EXPECT_LT(end, 0);
}

// The archive's layout and tag are made from the files as they were looked at: one rewritten
// since (cp -p: same size and time, other bytes) before its turn came can only cut the stream.
// Otherwise a range resumed under a tag that held would splice the new bytes onto the old ones.
TEST(ZipStreamAlone, FileRewrittenBeforeItsTurnFailsTheStream) {
    test::TempDir tmp;
    const fs::path folder = tmp / "envoi";
    fs::create_directories(folder);
    test::write_file(folder / "a.mp4", random_bytes(512 * 1024, 54));
    test::write_file(folder / "b.mp4", random_bytes(512 * 1024, 55));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 2u);
    const fs::path later = files[1];  // the archive follows the folder's order
    const auto when = platform::modification_time(later);
    ASSERT_TRUE(when);

    std::shared_ptr<ZipStream> zip;
    ASSERT_EQ(ZipStream::open(folder, zip), ZipStream::Start::READY);
    std::string archive;
    const auto end = drain(*zip, archive, [&] {
        ASSERT_TRUE(test::change_clock_passed(later));
        test::write_file(later, random_bytes(512 * 1024, 56));
        std::error_code ec;
        ASSERT_TRUE(platform::set_modification_time(later, *when, ec)) << ec.message();
    });
    EXPECT_LT(end, 0);
}

// Bytes this process has read from files (and anything else) so far.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A resumed download starts deep inside a file: the file is read from there, not from its start.
// Only a range that reaches the entry's descriptor needs the CRC of the bytes before, and it is
// made then (nothing sent this file before, so no CRC of it is known yet).
TEST(ZipStreamAlone, ARangeInsideAFileReadsItOnlyFromThere) {
    test::TempDir tmp;
    const fs::path folder = tmp / "envoi";
    fs::create_directories(folder);
    test::write_file(folder / "film.mp4", random_bytes(16 << 20, 53));
    const std::uint64_t inside = 12 << 20;

    std::shared_ptr<ZipStream> part;
    ASSERT_EQ(ZipStream::open(folder, part), ZipStream::Start::READY);
    const std::uint64_t size = *part->length();
    part->restrict_to(inside, inside + (1 << 20) - 1);
    std::string middle;
    const std::uint64_t before = bytes_read_so_far();
    EXPECT_EQ(drain(*part, middle, [] {}), 0);
    EXPECT_LT(bytes_read_so_far() - before, std::uint64_t(2) << 20);
    EXPECT_EQ(middle.size(), std::size_t(1) << 20);

    std::shared_ptr<ZipStream> rest;
    ASSERT_EQ(ZipStream::open(folder, rest), ZipStream::Start::READY);
    rest->restrict_to(inside, size - 1);
    std::string tail;
    EXPECT_EQ(drain(*rest, tail, [] {}), 0);

    std::shared_ptr<ZipStream> all;
    ASSERT_EQ(ZipStream::open(folder, all), ZipStream::Start::READY);
    std::string whole;
    EXPECT_EQ(drain(*all, whole, [] {}), 0);
    ASSERT_EQ(whole.size(), size);
    EXPECT_TRUE(middle == whole.substr(inside, 1 << 20));
    EXPECT_TRUE(tail == whole.substr(inside));
}

}  // namespace
}  // namespace plovarin
