// The tray's menu on the whole program: each entry does what the window's own controls do.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "ui/status_tray.h"
#include "app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

class TrayMenu : public test::AppFixture {};

// « Ouvrir Plovarin » brings the minimised window back; « Ouvrir le dossier de réception » opens
// the reception folder as the window's button does, with the same log line.
TEST_F(TrayMenu, OpensTheWindowAndTheReceptionFolder) {
    TavrikApp& a = start();
    StatusTray* tray = a.status_loop().tray();
    ASSERT_NE(tray, nullptr);
    root->showMinimized();
    ASSERT_TRUE(root->isMinimized());
    tray->open_window_action()->trigger();
    EXPECT_FALSE(root->isMinimized());
    EXPECT_TRUE(root->isVisible());

    tray->open_folder_action()->trigger();
    const fs::path folder = a.state().reception_folder();
    EXPECT_EQ(opened, std::vector<fs::path>{folder});
    EXPECT_EQ(messages(0).back(), "Dossier ouvert: " + path_to_utf8(folder));
}

#ifndef _WIN32
// « Quitter » ends the program as closing its window does: the event loop returns and the run
// ends with its code, in a process of its own.
TEST_F(TrayMenu, QuitEndsTheProgramAsClosingTheWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            start();
            root->show();
            QTimer::singleShot(0, root.get(), [this] {
                std::thread([] {
                    std::this_thread::sleep_for(std::chrono::seconds(10));
                    std::fprintf(stderr, "still running 10 s after « Quitter »\n");
                    std::_Exit(3);
                }).detach();
                app->status_loop().tray()->quit_action()->trigger();
            });
            QApplication::setQuitOnLastWindowClosed(true);
            app->end_run(QApplication::exec() + 7);
        },
        ::testing::ExitedWithCode(7), "");
}
#endif

}  // namespace
}  // namespace plovarin
