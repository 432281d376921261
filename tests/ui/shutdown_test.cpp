// Closing the program while phones are still transferring, and starting it again afterwards.

#ifndef _WIN32  // not tried on Windows yet: the Windows build has no window, so no UI tests

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/settings.h"
#include "server/upload.h"
#include "ui/app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

using test::RawClient;

using test::has_leftover;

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

// A second start (one double click too many) while a phone is sending a file: it tells the user
// that Plovarin runs already and ends before touching anything. The upload's temporary file
// and the settings file stay as they are, and the phone's file arrives whole.
TEST_F(Shutdown, SecondStartTellsTheUserAndLeavesTheRunningUploadAlone) {
    start();
    const std::uint16_t port = app->listening_port();
    ASSERT_NE(port, 0);
    const std::string boundary = "s3c0nd";
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
                             app->token + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"clip.mp4\"\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string first_half(200000, 'a'), second_half(200000, 'b');
    RawClient upload(port);
    ASSERT_TRUE(upload.connected());
    upload.send_all(
        "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        boundary +
        "\r\nContent-Length: " + std::to_string(head.size() + first_half.size() + second_half.size() + tail.size()) +
        "\r\n\r\n" + head + first_half);
    ASSERT_TRUE(run_until([&] { return has_leftover(reception); }));
    // The older key: any start would rewrite the file with the newer one.
    const std::string settings =
        "{\"reception_folder\": \"" + path_to_utf8(reception) + "\", \"send_folder\": \"" + path_to_utf8(send) + "\"}";
    test::write_file(tmp / CONFIG_FILE_NAME, settings);

    QWidget second_root;
    EXPECT_THROW({ TavrikApp second(&second_root, environment()); }, AlreadyRunning);
    EXPECT_EQ(notices,
              std::vector<std::string>{"Plovarin est déjà en cours d'exécution : utilisez la fenêtre déjà ouverte."});
    EXPECT_TRUE(has_leftover(reception));
    EXPECT_EQ(test::read_file(tmp / CONFIG_FILE_NAME), settings);

    ASSERT_TRUE(upload.send_all(second_half + tail));
    const std::string reply = upload.read_all(10000);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
    std::vector<fs::path> saved;
    for (const auto& e : fs::directory_iterator(reception)) saved.push_back(e.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(path_to_utf8(saved[0].filename()).rfind("clip_", 0), 0u);
    EXPECT_EQ(test::read_file(saved[0]), first_half + second_half);

    // Once the first copy is closed, the next start is the one that runs.
    app.reset();
    root.reset();
    start();
    EXPECT_NE(app->listening_port(), 0);
    EXPECT_EQ(notices.size(), 1u);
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
    RawClient zip(port);
    ASSERT_TRUE(zip.connected());
    zip.send_all("GET /download-all?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(zip.read(64 * 1024, 5000).substr(0, 12), "HTTP/1.1 200");

    // An upload that has sent a first part of its file and waits.
    const std::string boundary = "shutd0wn";
    const std::string begun = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
                              "\r\n--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"slow.jpg\"\r\n\r\n" +
                              std::string(200000, 's');
    RawClient upload(port);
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

// Closing the window ends the process promptly, whatever its threads are doing: 80 previews are
// asked of a maker that never comes back (a picture on a network share that stopped answering),
// a phone is halfway through sending a file and another reads a download slowly. The program
// runs as main runs it, in a process of its own; that process ends soon after its window closes,
// with the code of its event loop, and the upload's hidden file is gone.
TEST_F(Shutdown, ClosingTheWindowEndsTheProcessWhateverItsThreadsDo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The program's folders, the same in this process and in the one the test starts (which
    // runs this test again from its start): named by this process, found there by the name.
    const char* const FOLDER_VARIABLE = "PLOVARIN_TEST_END_FOLDER";
    const char* given = std::getenv(FOLDER_VARIABLE);
    const fs::path run = given ? path_from_utf8(given) : tmp / "run";
    if (!given) {
        fs::create_directories(run / "reçu");
        fs::create_directories(run / "envoi");
        for (int i = 0; i < 80; ++i) test::write_file(run / "envoi" / ("IMG_" + std::to_string(i) + ".jpg"), "JPEG");
        test::write_file(run / "envoi" / "video.mp4", std::string(8 << 20, 'v'));
        test::write_file(run / CONFIG_FILE_NAME, "{\"reception_folder\": \"" + path_to_utf8(run / "reçu") +
                                                     "\", \"send_folder\": \"" + path_to_utf8(run / "envoi") + "\"}");
        ::setenv(FOLDER_VARIABLE, path_to_utf8(run).c_str(), 1);
    }

    EXPECT_EXIT(
        {
            static std::atomic<int> making{0};
            // This process ends without its destructors: nothing of it stays in its own folder.
            fs::remove_all(tmp.path());
            start([&](AppEnvironment& env) {
                env.settings_dir = run;
                env.home_dir = run / "home";
                env.preview_cost = [](const PreviewSource&) { return std::optional<std::uint64_t>(1024); };
                env.preview_maker = [](const PreviewSource&) -> std::optional<std::string> {
                    ++making;
                    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                };
            });
            const std::uint16_t port = app->listening_port();
            const std::string token = app->token;
            std::vector<std::unique_ptr<RawClient>> clients;
            // Several phones: one address holds only so many connections.
            std::vector<std::string> phones;
            for (int i = 0; i < 10; ++i) phones.push_back("127.0.0." + std::to_string(10 + i));
            for (int i = 0; i < 80; ++i) {
                clients.push_back(std::make_unique<RawClient>(port, phones[i % phones.size()].c_str()));
                clients.back()->send_all("GET /download/IMG_" + std::to_string(i) + ".jpg?preview=1&token=" + token +
                                         " HTTP/1.1\r\nHost: x\r\n\r\n");
            }
            clients.push_back(std::make_unique<RawClient>(port));
            clients.back()->send_all("GET /download/video.mp4?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n");
            clients.back()->read(64 * 1024, 5000);
            const std::string boundary = "3nd";
            clients.push_back(std::make_unique<RawClient>(port));
            clients.back()->send_all(
                "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                "\r\nContent-Length: 10000000\r\n\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token + "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"slow.jpg\"\r\n\r\n" +
                std::string(200000, 's'));
            if (!run_until([&] { return making > 0 && has_leftover(run / "reçu"); })) std::_Exit(2);

            // The user closes the window; from then on the process has a generous while to end.
            root->show();
            QTimer::singleShot(0, root.get(), [this] {
                std::thread([] {
                    std::this_thread::sleep_for(std::chrono::seconds(10));
                    std::fprintf(stderr, "still running 10 s after the window closed\n");
                    std::_Exit(3);
                }).detach();
                root->close();
            });
            QApplication::setQuitOnLastWindowClosed(true);
            app->end_run(QApplication::exec() + 7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_FALSE(has_leftover(run / "reçu"));
    if (!given) ::unsetenv(FOLDER_VARIABLE);
}

}  // namespace
}  // namespace plovarin

#endif  // _WIN32
