// The start at sign-in: the window's check box and the system's entry, and a start by that entry.

#ifndef _WIN32  // the Windows build has no window; the entry itself is checked in test_core

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/platform/autostart.h"
#include "ui/status_tray.h"
#include "app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

// Runs with a config folder of its own: the XDG autostart files land there.
class Autostart : public test::AppFixture {
protected:
    Autostart() {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
        ::setenv("XDG_CONFIG_HOME", path_to_utf8(tmp / "config").c_str(), 1);
    }
    ~Autostart() override {
        if (old_config_)
            ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    std::optional<std::string> old_config_;
};

// Unticked with no entry; ticking makes the entry for this program, clearing removes it, each
// with its line; a start finds the box as the system holds it; and the settings file keeps only
// its folders.
TEST_F(Autostart, CheckBoxShowsAndChangesTheSystemsEntry) {
    TavrikApp& a = start();
    const std::string name = a.environment().autostart_name;
    QCheckBox* box = a.autostart_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Lancer Plovarin à l'ouverture de session");
    EXPECT_FALSE(box->isChecked()) << "off by default";
    EXPECT_FALSE(platform::autostart_command(name));

    box->click();
    EXPECT_TRUE(box->isChecked());
    const std::optional<std::string> command = platform::autostart_command(name);
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, platform::autostart_command_for(a.environment().program));
    EXPECT_NE(command->find(platform::AUTOSTART_ARGUMENT), std::string::npos);
    EXPECT_EQ(messages(0).back(), "Lancement à l'ouverture de session activé");
    const std::string settings = test::read_file(a.config_file().path());
    EXPECT_EQ(settings.find("autostart"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("session"), std::string::npos) << settings;

    // The next start shows the entry the system holds.
    start();
    EXPECT_TRUE(app->autostart_box()->isChecked());
    app->autostart_box()->click();
    EXPECT_FALSE(app->autostart_box()->isChecked());
    EXPECT_FALSE(platform::autostart_command(name));
    EXPECT_EQ(messages(0).back(), "Lancement à l'ouverture de session désactivé");
    start();
    EXPECT_FALSE(app->autostart_box()->isChecked());
}

// The entry can't be written (the config folder is a file): the box stays unticked and the log
// says why.
TEST_F(Autostart, AFailureLeavesTheBoxAsTheSystemHoldsIt) {
    test::write_file(tmp / "config", "not a folder");
    TavrikApp& a = start();
    a.autostart_box()->click();
    EXPECT_FALSE(a.autostart_box()->isChecked());
    EXPECT_EQ(messages(0).back(),
              "Impossible d'activer le lancement à l'ouverture de session : ce n'est pas un dossier");
}

// Only the sign-in argument counts, wherever it stands after the program's name.
TEST(StartedWithSession, ReadsTheOneArgument) {
    const struct {
        QStringList arguments;
        bool expected;
    } cases[] = {
        {{"plovarin"}, false},
        {{"plovarin", "--au-demarrage"}, true},
        {{"plovarin", "--autre", "--au-demarrage"}, true},
        {{"plovarin", "--au-demarrage=1"}, false},
        {{"plovarin", "fichier.jpg"}, false},
        {{"--au-demarrage"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_EQ(started_with_session(c.arguments), c.expected);
    }
}

// Started with the session: the window opens minimised and not active, its tray icon made and
// its server listening; an ordinary start shows it as it is.
TEST_F(Autostart, StartWithTheSessionOpensMinimised) {
    TavrikApp& a = start([](AppEnvironment& env) { env.started_with_session = true; });
    a.show_window();
    EXPECT_TRUE(root->isVisible());
    EXPECT_TRUE(root->isMinimized());
    EXPECT_NE(QApplication::activeWindow(), root.get()) << "the focus stays where it was";
    EXPECT_NE(a.status_loop().tray(), nullptr);
    EXPECT_NE(a.listening_port(), 0);
    // Brought forward from the tray, it comes back as a window of its own.
    a.status_loop().tray()->open_window_action()->trigger();
    EXPECT_FALSE(root->isMinimized());

    start();
    app->show_window();
    EXPECT_TRUE(root->isVisible());
    EXPECT_FALSE(root->isMinimized());
}

}  // namespace
}  // namespace plovarin

#endif  // _WIN32
