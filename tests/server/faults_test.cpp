// The disk and the folders failing under a running transfer, with the real server on a loopback
// port.

#ifndef _WIN32  // a tmpfs and unlinking open files

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/routes.h"
#include "server/loopback_server.h"
#include "server/send_server.h"
#include "server/upload/upload_route.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MultipartPart;

const std::string TOKEN = "Fault5-_abcdefghijklmno";
const std::string BOUNDARY = "f4ultb0undary";

using test::field;
using test::file;
using test::RawClient;

using test::entries;
using test::has_leftover;

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        state.set_reception_folder(reception);
        ctx.token = TOKEN;
        ctx.templates_dir = tmp.path();
        ctx.state = &state;
        server = test::loopback_server(ctx);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }
    void TearDown() override {
        server.reset();
        if (mounted) umount2(reception.c_str(), MNT_DETACH);
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + target;
    }
    test::HttpResult post(const std::vector<MultipartPart>& parts) {
        return test::http_post_multipart(url("/upload"), parts);
    }
    bool ping_ok() { return test::http_get(url("/ping?token=" + TOKEN)).status == 200; }

    test::TempDir tmp;
    fs::path reception = tmp / "reception";
    SharedState state;
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;
    bool mounted = false;
};

TEST_F(Faults, AFullDiskLosesOnlyThePartThatDidNotFit) {
    fs::create_directories(reception);
    if (geteuid() != 0 || mount("tmpfs", reception.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs here; Upload.AFailedWriteLosesOnlyItsOwnFile injects the failure instead";
    mounted = true;

    const std::string small_a(100 * 1024, 'a');
    const std::string small_c(100 * 1024, 'c');
    const std::string big(2 << 20, 'B');
    const auto r = post({field("token", TOKEN), file("a.jpg", small_a), file("big.jpg", big), file("c.jpg", small_c)});
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer["count"], 2);
    ASSERT_EQ(answer["files"].size(), 2u);
    const auto names = entries(reception);
    ASSERT_EQ(names.size(), 2u) << json(names);  // no partial big.jpg, no temporary file
    EXPECT_EQ(test::read_file(reception / answer["files"][0].get<std::string>()), small_a);
    EXPECT_EQ(test::read_file(reception / answer["files"][1].get<std::string>()), small_c);

    // Alone, the file that can't fit is the answer's error.
    const auto alone = post({field("token", TOKEN), file("big.jpg", big)});
    EXPECT_EQ(alone.status, 400);
    const json failed = json::parse(alone.body);
    ASSERT_EQ(failed["errors"].size(), 1u) << failed;
    const std::string error = failed["errors"][0];
    EXPECT_NE(error.find("big.jpg"), std::string::npos) << error;
    // Told in French, as the rest of the page.
    EXPECT_NE(error.find("big.jpg : plus d'espace libre sur le disque"), std::string::npos) << error;
    EXPECT_EQ(entries(reception).size(), 2u);

    EXPECT_FALSE(state.snapshot().transfer_in_progress);
    EXPECT_TRUE(ping_ok());
    EXPECT_EQ(post({field("token", TOKEN), file("d.jpg", "d")}).status, 200);
}

// The folder goes while a file is on its way into it: that file can't be published and says so;
// the next upload makes the folder again.
TEST_F(Faults, AReceptionFolderDeletedMidUploadIsMadeAgainNextTime) {
    const std::string start = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + TOKEN +
                              "\r\n--" + BOUNDARY +
                              "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"going.jpg\"\r\n\r\n" +
                              std::string(300000, 'g');
    const std::string rest = std::string(1000, 'g') + "\r\n--" + BOUNDARY + "--\r\n";
    RawClient c(server->port());
    ASSERT_TRUE(c.connected());
    c.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" +
               BOUNDARY + "\r\nContent-Length: " + std::to_string(start.size() + rest.size()) + "\r\n\r\n" + start);
    // The file has begun once its temporary file exists.
    bool begun = false;
    for (int i = 0; i < 500 && !begun; ++i) {
        begun = has_leftover(reception);
        if (!begun) usleep(10000);
    }
    ASSERT_TRUE(begun);
    fs::remove_all(reception);
    c.send_all(rest);
    const std::string reply = c.read(1 << 20, 5000);
    ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
    const json answer = json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(answer["message"], "Aucun fichier transféré");
    ASSERT_EQ(answer["errors"].size(), 1u) << answer;
    EXPECT_NE(answer["errors"][0].get<std::string>().find("going.jpg"), std::string::npos) << answer;
    EXPECT_FALSE(state.snapshot().transfer_in_progress);

    const auto again = post({field("token", TOKEN), file("again.jpg", "x")});
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(entries(reception).size(), 1u);
}

class ZipFaults : public test::SendServer {};

// A file that loses its content while it is being sent: the answer stops short of its announced
// length, so no client takes what it got for a whole archive.
TEST_F(ZipFaults, AFileLostMidArchiveCutsTheStream) {
    const auto big = put("big.jpg", test::random_bytes(48 << 20, 7));
    RawClient c(server->port());
    ASSERT_TRUE(c.connected());
    c.send_all("GET /download-all?token=" + test::SEND_TOKEN + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = c.read(256 * 1024, 5000);
    ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got.substr(0, 200);
    // The server is now held mid-file by the full socket buffers.
    fs::resize_file(big, 1000);
    bool closed = false;
    got += c.read(std::size_t(200) << 20, 10000, &closed);
    EXPECT_TRUE(closed);

    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const auto length_at = got.find("Content-Length: ");
    ASSERT_LT(length_at, head_end);
    const std::string zip = got.substr(head_end + 4);
    EXPECT_LT(zip.size(), std::stoull(got.substr(length_at + 16)));
    test::write_file(tmp / "cut.zip", zip);
    const std::string check = "python3 -m zipfile -t '" + (tmp / "cut.zip").string() + "' >/dev/null 2>&1";
    EXPECT_NE(std::system(check.c_str()), 0);

    // The server goes on: the folder as it now is makes a whole archive.
    const auto whole = test::http_get(url("/download-all"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.error, "");
}

}  // namespace
}  // namespace plovarin

#endif  // _WIN32
