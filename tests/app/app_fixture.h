#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tavrik_app.h"
#include "support/qt_app.h"
#include "support/test_support.h"

namespace plovarin::test {

// A real TavrikApp in temporary folders, on a free loopback port, with a clock the test holds,
// no public-address lookup at start, and the folder dialog and the file manager answered here.
class AppFixture : public ::testing::Test {
protected:
    struct DialogCall {
        std::string title;
        std::filesystem::path start;
    };

    AppFixture() { qt_app(); }

    AppEnvironment environment() {
        AppEnvironment env;
        env.settings_dir = tmp.path();
        env.home_dir = tmp / "home";
        env.resource_dir = std::filesystem::path(PLOVARIN_BUILD_DIR);
        env.port = 0;
        env.bind_address = "127.0.0.1";
        env.clock = &clock;
        env.lookup_public_ip = false;
        // One network, whatever this machine's: the window shows the address as a plain line.
        env.local_addresses = [] {
            return std::vector<InterfaceAddress>{{"Wi-Fi", InterfaceType::wifi, "192.168.1.25", true, ""}};
        };
        env.folder_dialog = [this](QWidget*, const std::string& title, const std::filesystem::path& start) {
            dialog_calls.push_back({title, start});
            return dialog_answer;
        };
        env.open_folder = [this](const std::filesystem::path& folder, std::string& error) {
            opened.push_back(folder);
            error = open_error;
            return open_error.empty();
        };
        env.notice_box = [this](QWidget*, const std::string& text) { notices.push_back(text); };
        // One copy per test: tests run side by side, each with a name of its own.
        env.instance_name = path_to_utf8(tmp.path().filename());
        // An entry of its own, which a test looks at only with a config folder of its own.
        env.autostart_name = "PlovarinTest-" + path_to_utf8(tmp.path().filename());
        env.program = tmp / "Plovarin" / "plovarin";
        return env;
    }

    TavrikApp& start(std::function<void(AppEnvironment&)> adjust = {}) {
        AppEnvironment env = environment();
        if (adjust) adjust(env);
        app.reset();
        root = std::make_unique<QWidget>();
        app = std::make_unique<TavrikApp>(root.get(), std::move(env));
        // What the start queued (the server's line) lands, as it does before the window shows.
        QCoreApplication::processEvents();
        return *app;
    }

    ~AppFixture() override {
        app.reset();
        root.reset();
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        const std::string text = app->log_view()->toPlainText().toStdString();
        std::size_t begin = 0;
        for (std::size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1)
            lines.push_back(text.substr(begin, nl - begin));
        if (begin < text.size()) lines.push_back(text.substr(begin));
        return lines;
    }

    // The log's lines after the first `skip`, without their time stamps.
    std::vector<std::string> messages(std::size_t skip = 2) const {
        std::vector<std::string> out;
        const auto lines = log_lines();
        for (std::size_t i = skip; i < lines.size(); ++i) out.push_back(lines[i].substr(lines[i].find("] ") + 2));
        return out;
    }

    // Runs the event loop until `done` holds or a generous limit passes.
    static bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return eventually(done, limit, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
    }

    TempDir tmp;
    FixedClock clock;
    std::unique_ptr<QWidget> root;
    std::unique_ptr<TavrikApp> app;

    std::filesystem::path dialog_answer;  // empty: the user cancels
    std::vector<DialogCall> dialog_calls;
    std::string open_error;  // empty: the file manager opens
    std::vector<std::filesystem::path> opened;
    std::vector<std::string> notices;  // message boxes the user would have seen
};

}  // namespace plovarin::test
