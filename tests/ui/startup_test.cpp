#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/settings.h"
#include "app/tavrik_app.h"
#include "support/qt_app.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

AppEnvironment test_environment(const test::TempDir& tmp, const Clock& clock) {
    AppEnvironment env;
    env.settings_dir = tmp.path();
    env.home_dir = tmp / "home";
    env.resource_dir = PLOVARIN_BUILD_DIR;
    env.port = 0;
    env.bind_address = "127.0.0.1";
    env.clock = &clock;
    env.lookup_public_ip = false;
    return env;
}

std::vector<std::string> log_lines(const TavrikApp& app) {
    std::vector<std::string> lines;
    const std::string text = app.log_text->toPlainText().toStdString();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TEST(Startup, LogsTheStartLinesThenServesThePageWithTheToken) {
    test::qt_app();
    test::TempDir tmp;
    test::FixedClock clock;
    QWidget root;
    TavrikApp app(&root, test_environment(tmp, clock));

    EXPECT_EQ(root.windowTitle().toStdString(), "Plovarin - Réception Mobile");
    EXPECT_EQ(root.minimumSize(), QSize(900, 750));
    const std::uint16_t port = app.listening_port();
    ASSERT_NE(port, 0);
    // The server's line comes from its thread once it listens, with the port it listens on.
    QCoreApplication::processEvents();
    const auto lines = log_lines(app);
    ASSERT_GE(lines.size(), 2u);
    const std::string stamp = "[" + format_local_time(clock.now(), "%H:%M:%S") + "] ";
    EXPECT_EQ(lines[0], stamp + "Application démarrée. Serveur en attente de connexions...");
    EXPECT_EQ(lines[1], stamp + "Serveur démarré sur http://" + app.local_ip + ":" + std::to_string(port));
    EXPECT_TRUE(std::regex_match(app.token, std::regex("[A-Za-z0-9_-]{22}")));
    // The token is never written to the log.
    EXPECT_EQ(app.log_text->toPlainText().toStdString().find(app.token), std::string::npos);

    // Settings file and default folders exist after start.
    EXPECT_TRUE(fs::is_directory(tmp / "home" / "Desktop" / "Photos_Mobile"));
    EXPECT_TRUE(fs::is_directory(tmp / "home" / "Desktop" / "Envoi_Mobile"));
    EXPECT_TRUE(fs::exists(tmp / CONFIG_FILE_NAME));

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto page = test::http_get(base + "/?token=" + app.token);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(test::http_get(base + "/?token=x").status, 403);
    EXPECT_TRUE(app.state.snapshot().server_running);
}

TEST(Startup, TwoStartsHaveDifferentTokensAndTheOldOneIsRefused) {
    test::qt_app();
    test::TempDir tmp;
    test::FixedClock clock;
    std::string first_token;
    {
        QWidget root;
        TavrikApp first(&root, test_environment(tmp, clock));
        first_token = first.token;
    }
    QWidget root;
    TavrikApp second(&root, test_environment(tmp, clock));
    EXPECT_NE(second.token, first_token);
    const std::string base = "http://127.0.0.1:" + std::to_string(second.listening_port());
    EXPECT_EQ(test::http_get(base + "/?token=" + first_token).status, 403);
}

// A saved folder that can't serve (a file under its name, or gone with a drive that is not
// plugged in): the run goes on with the default folder, and says so in the log and in a message
// box, naming both folders, instead of refusing to start or dropping the user's choice silently.
TEST(Startup, SavedFolderThatCannotServeGivesWayToTheDefaultAndTheUserIsTold) {
    test::qt_app();
    struct Case {
        const char* name;
        bool file_in_place;
        const char* says;  // after the saved folder's name
    };
    // Said in French, as the rest of the line, whatever language the system speaks.
    const std::string not_a_folder = "ce n'est pas un dossier";
    const Case cases[] = {
        {"a file under the saved name", true, nullptr},
        {"a drive that is not plugged in", false, " » est introuvable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        test::FixedClock clock;
        const fs::path saved = c.file_in_place ? tmp / "un fichier" : tmp / "clé USB" / "Photos";
        if (c.file_in_place) test::write_file(saved, "x");
        test::write_file(tmp / CONFIG_FILE_NAME, "{\"reception_folder\": \"" + path_to_utf8(saved) + "\"}");
        AppEnvironment env = test_environment(tmp, clock);
        std::vector<std::string> notices;
        env.notice_box = [&notices](QWidget*, const std::string& text) { notices.push_back(text); };
        QWidget root;
        TavrikApp app(&root, env);

        const fs::path fallback = tmp / "home" / "Desktop" / "Photos_Mobile";
        EXPECT_EQ(app.state.reception_folder(), fallback);
        EXPECT_TRUE(fs::is_directory(fallback));
        EXPECT_NE(app.listening_port(), 0);
        const std::string says = c.says ? c.says : " » est inutilisable (" + not_a_folder + ")";
        const std::string told = "Le dossier de réception « " + path_to_utf8(saved) + says + " : Plovarin utilise « " +
                                 path_to_utf8(fallback) + " » à sa place.";
        // The box waits for the event loop, so it shows in front of the window.
        EXPECT_TRUE(notices.empty());
        QCoreApplication::processEvents();
        EXPECT_EQ(notices, std::vector<std::string>{told});
        const auto lines = log_lines(app);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("Application démarrée"), std::string::npos);
        EXPECT_NE(lines[1].find("Serveur démarré"), std::string::npos);
        EXPECT_EQ(lines[2].substr(lines[2].find("] ") + 2), "⚠️ " + told);
    }
}

// A program folder in which no file can be made (Program Files for a normal user): the
// settings go to the user's own folder and are found there at the next start.
#ifndef _WIN32
TEST(Startup, SettingsLiveInTheUserFolderWhenTheProgramFolderTakesNoFile) {
    test::qt_app();
    test::TempDir tmp;
    test::FixedClock clock;
    AppEnvironment env = test_environment(tmp, clock);
    env.settings_dir = "/proc/self";  // no one may create a file there, root included
    env.user_settings_dir = tmp / "AppData" / "Plovarin";
    const fs::path chosen = tmp / "choisi";
    fs::create_directories(chosen);
    {
        QWidget root;
        TavrikApp first(&root, env);
        EXPECT_EQ(first.config_file.path(), env.user_settings_dir / CONFIG_FILE_NAME);
        first.state.set_send_folder(chosen);
        first.save_config();
        for (const std::string& line : log_lines(first)) EXPECT_EQ(line.find("Erreur"), std::string::npos) << line;
    }
    QWidget root;
    TavrikApp second(&root, env);
    EXPECT_EQ(second.state.send_folder(), chosen);
}
#endif

// A portable copy in a folder that can't be written: the folders of the settings file beside it
// serve, the settings are saved in the user's folder, and the log says where each is.
#ifndef _WIN32
TEST(Startup, ReadOnlyPortableCopyKeepsTheFoldersOfItsSettingsFile) {
    test::qt_app();
    test::TempDir tmp;
    test::FixedClock clock;
    AppEnvironment env = test_environment(tmp, clock);
    env.settings_dir = tmp / "portable";
    env.user_settings_dir = tmp / "AppData" / "Plovarin";
    const fs::path chosen = tmp / "Pictures" / "Réception téléphone";
    fs::create_directories(chosen);
    fs::create_directories(env.settings_dir);
    const fs::path beside = env.settings_dir / CONFIG_FILE_NAME;
    test::write_file(beside, settings_text(chosen, chosen, "\n"));
    const test::ReadOnlyFolder locked(env.settings_dir);

    QWidget root;
    TavrikApp app(&root, env);
    QCoreApplication::processEvents();
    EXPECT_EQ(app.state.reception_folder(), chosen);
    EXPECT_EQ(app.state.send_folder(), chosen);
    const fs::path saved = env.user_settings_dir / CONFIG_FILE_NAME;
    EXPECT_EQ(app.config_file.path(), saved);
    EXPECT_EQ(test::read_file(saved), test::read_file(beside));
    const auto lines = log_lines(app);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(lines[2].find("] ") + 2),
              "Le dossier de Plovarin n'accepte pas de fichier : réglages lus dans « " + path_to_utf8(beside) +
                  " », enregistrés dans « " + path_to_utf8(saved) + " ».");
}
#endif

TEST(PostToGui, TasksFromTwoThreadsBeforeTheLoopRunInPostingOrderPerThread) {
    test::qt_app();
    test::TempDir tmp;
    test::FixedClock clock;
    QWidget root;
    TavrikApp app(&root, test_environment(tmp, clock));

    std::vector<std::pair<int, int>> ran;  // touched on the GUI thread only
    auto poster = [&](int id) {
        for (int i = 0; i < 500; ++i) app.post_to_gui([&ran, id, i] { ran.emplace_back(id, i); });
    };
    std::thread a(poster, 1), b(poster, 2);
    a.join();
    b.join();
    EXPECT_TRUE(ran.empty()) << "nothing runs before the event loop does";

    QCoreApplication::processEvents();
    ASSERT_EQ(ran.size(), 1000u);
    int next[3] = {0, 0, 0};
    for (auto [id, i] : ran) {
        EXPECT_EQ(i, next[id]) << "thread " << id;
        next[id] = i + 1;
    }
}

}  // namespace
}  // namespace plovarin

namespace plovarin {
namespace {

// Another program on the port: the window says the server is not running and shows no code or
// link that would lead the phone nowhere; the log says why, once, and never that it started.
TEST(Startup, TakenPortIsToldAsSuchAndTheWindowOffersNoCode) {
    test::qt_app();
    test::TempDir tmp;
    test::FixedClock clock;
    QWidget root1, root2;
    TavrikApp holder(&root1, test_environment(tmp, clock));  // holds the port, as another program would
    AppEnvironment env = test_environment(tmp, clock);
    env.port = holder.listening_port();
    env.spare_ports = 0;  // that port alone (the program's own range: port_fallback_test)
    ASSERT_NE(env.port, 0);
    TavrikApp app(&root2, env);
    EXPECT_EQ(app.listening_port(), 0);
    QCoreApplication::processEvents();

    EXPECT_FALSE(app.state.snapshot().server_running);
    const auto lines = log_lines(app);
    // The failure alone: the program never waited for connections.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2),
              "⚠️ Le serveur n'a pas pu démarrer sur le port " + std::to_string(env.port) +
                  " (port déjà utilisé) : aucun téléphone ne peut se connecter. Redémarrez Plovarin une fois la "
                  "cause réglée.");

    // The light, after a tick as well as at the first one.
    for (int tick = 0; tick < 2; ++tick) {
        EXPECT_EQ(app.status_text->text().toStdString(), "Statut: Serveur arrêté");
        EXPECT_EQ(app.status_led->property("state").toString().toStdString(), "stopped");
        app.update_status_loop();
    }
    EXPECT_TRUE(app.qr_image_label->pixmap().isNull());
    EXPECT_EQ(app.qr_image_label->text().toStdString(), "Serveur non démarré");
    EXPECT_TRUE(app.url_var->text().isEmpty());
    EXPECT_EQ(app.url_var->placeholderText().toStdString(), "Serveur non démarré");

    // An address typed meanwhile makes no code either, and the log doesn't claim one.
    app.public_address_var->setText("203.0.113.7");
    EXPECT_TRUE(app.qr_image_label->pixmap().isNull());
    EXPECT_TRUE(app.url_var->text().isEmpty());
    EXPECT_EQ(log_lines(app).size(), 1u);
}

}  // namespace
}  // namespace plovarin
