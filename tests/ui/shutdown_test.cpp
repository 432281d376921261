// Closing the program while phones are still transferring, and starting it again afterwards.

#ifndef _WIN32  // raw POSIX sockets

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "app/settings.h"
#include "server/upload.h"
#include "ui/app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

class Connection {
public:
    explicit Connection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool connected() const { return connected_; }
    void send_all(const std::string& bytes) {
        for (std::size_t off = 0; off < bytes.size();) {
            const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    std::string read(std::size_t limit, int ms) {
        std::string out;
        char buf[65536];
        pollfd p{fd_, POLLIN, 0};
        while (out.size() < limit && poll(&p, 1, ms) > 0) {
            const ssize_t n = recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

bool has_leftover(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (path_to_utf8(e.path().filename()).rfind(UPLOAD_TEMP_PREFIX, 0) == 0) return true;
    return false;
}

class Shutdown : public test::AppFixture {
protected:
    Shutdown() {
        fs::create_directories(reception);
        fs::create_directories(send);
        test::write_file(tmp / CONFIG_FILE_NAME, "{\"reception_folder\": \"" + path_to_utf8(reception) +
                                                     "\", \"send_folder\": \"" + path_to_utf8(send) + "\"}");
    }

    fs::path reception = tmp / "reçu";
    fs::path send = tmp / "envoi";
};

TEST_F(Shutdown, LeftoversOfAnEarlierRunGoAtStartUp) {
    const std::string prefix = UPLOAD_TEMP_PREFIX;
    test::write_file(reception / (prefix + "00112233aabbccdd.part"), "cut short by a crash");
    test::write_file(reception / "photo_20240101_120000.jpg", "kept");
    fs::create_directories(reception / (prefix + "sub"));

    start();
    EXPECT_FALSE(fs::exists(reception / (prefix + "00112233aabbccdd.part")));
    EXPECT_TRUE(fs::exists(reception / "photo_20240101_120000.jpg"));
    EXPECT_TRUE(fs::is_directory(reception / (prefix + "sub")));
}

// What the program does when its window closes: the application is destroyed while a phone is
// still sending a file and another is being sent a ZIP it reads slowly. The destruction ends
// (no thread keeps it waiting for a client), the upload's temporary file goes, and the next run
// finds the folder clean.
TEST_F(Shutdown, ClosingDuringAnUploadAndAnArchiveLeavesNothingBehind) {
    std::mt19937 gen(3);
    std::string noise(32 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    test::write_file(send / "video.mp4", noise);

    start();
    const std::uint16_t port = app->listening_port();
    ASSERT_NE(port, 0);
    const std::string token = app->token;

    // A ZIP whose reader has stopped reading: the server is held writing it.
    Connection zip(port);
    ASSERT_TRUE(zip.connected());
    zip.send_all("GET /download-all?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(zip.read(64 * 1024, 5000).substr(0, 12), "HTTP/1.1 200");

    // An upload that has sent a first part of its file and waits.
    const std::string boundary = "shutd0wn";
    const std::string begun = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
                              "\r\n--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"slow.jpg\"\r\n\r\n" +
                              std::string(200000, 's');
    Connection upload(port);
    ASSERT_TRUE(upload.connected());
    upload.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                    "\r\nContent-Length: 10000000\r\n\r\n" + begun);
    ASSERT_TRUE(run_until([&] { return has_leftover(reception); }));

    // Destroyed on this (the GUI) thread, as when the window closes; watched from another so a
    // hang shows as a failure instead of a stuck test program.
    const auto t0 = std::chrono::steady_clock::now();
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread watch([&finished] {
        if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "the application did not end with transfers running\n");
            std::abort();
        }
    });
    app.reset();
    root.reset();
    done.set_value();
    watch.join();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("shutdown_ms", static_cast<int>(ms));
    std::printf("application destroyed in %lld ms with an upload and a ZIP running\n", static_cast<long long>(ms));

    EXPECT_FALSE(has_leftover(reception));
    // Both clients see their connection end.
    EXPECT_EQ(upload.read(1 << 20, 5000).find("HTTP/1.1 200"), std::string::npos);

    start();
    EXPECT_FALSE(has_leftover(reception));
    EXPECT_NE(app->listening_port(), 0);
}

}  // namespace
}  // namespace plovarin

#endif  // _WIN32
