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

#include "core/platform.h"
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
                'ut': ut, 'same': same})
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

    // Fetches the archive into a file and checks it with three readers that are not ours.
    fs::path fetch(bool python_test = true) {
        const auto r = http_get(url("/download-all"));
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_EQ(r.header("content-type"), "application/zip");
        EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"Plovarin_Fichiers.zip\"");
        EXPECT_EQ(r.header("transfer-encoding"), "chunked");
        const fs::path zip = tmp / "archive.zip";
        test::write_file(zip, r.body);
        for (const std::string tool : {"python3 -m zipfile -t", "unzip -tq", "bsdtar -tf"}) {
            if (!python_test && tool.rfind("python3", 0) == 0) continue;
            const Command t = run(tool + " " + quoted(zip) + " >/dev/null");
            EXPECT_EQ(t.status, 0) << tool << ": " << t.output.substr(0, 2000);
        }
        return zip;
    }
};

TEST_F(ZipDownload, MediaOnlyUnderBareNamesReadByOtherReaders) {
    put("photo.jpg", random_bytes(300 * 1024, 21));
    put("été.jpg", random_bytes(5000, 22));
    put("clip.MP4", std::string(100000, 'a'));  // compresses: Deflate must really be used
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

}  // namespace
}  // namespace plovarin
