#include <QImage>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "ui/status_indicator.h"
#include "ui/status_tray.h"
#include "app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;

// The tray shows what the light shows: its colour, and its text as the tooltip.
TEST(StatusTray, LooksAsTheLightInEachState) {
    test::qt_app();
    struct Case {
        StatusState state;
        const char* colour;
        const char* tooltip;
    };
    const Case cases[] = {
        {StatusState::stopped, "#808080", "Statut: Serveur arrêté"},
        {StatusState::transfer, "#3498DB", "Statut: Transfert en cours"},
        {StatusState::connected, "#00FF88", "Statut: Téléphone connecté"},
        {StatusState::waiting, "#FFB347", "Statut: En attente du téléphone"},
    };
    StatusTray tray(nullptr, [](const fs::path&) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tooltip);
        EXPECT_EQ(tray_look(c.state).colour.toStdString(), c.colour);
        EXPECT_EQ(tray_look(c.state).tooltip.toStdString(), c.tooltip);
        tray.show_status(c.state);
        EXPECT_EQ(tray.look().colour.toStdString(), c.colour);
        EXPECT_EQ(tray.look().tooltip.toStdString(), c.tooltip);

        // The picture is a light of that colour on a clear ground, at every size asked for.
        const QIcon icon = tray_light_icon(tray.look().colour);
        for (const int size : {16, 32}) {
            const QImage image = icon.pixmap(size, size).toImage();
            ASSERT_EQ(image.width(), size);
            EXPECT_EQ(image.pixelColor(size / 2, size / 2).name(QColor::HexRgb).toUpper().toStdString(), c.colour);
            EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
        }
    }
}

// A desktop with no tray (this offscreen one): nothing is shown and nothing fails; a click on a
// notification still opens its folder, and one on the icon brings the window forward.
TEST(StatusTray, WithoutATrayNothingBreaksAndClicksStillWork) {
    test::qt_app();
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "these tests run where no tray exists";
    QWidget window;
    std::vector<fs::path> opened;
    StatusTray tray(&window, [&](const fs::path& folder) { opened.push_back(folder); });
    EXPECT_FALSE(tray.shown());

    tray.notification_clicked();
    EXPECT_TRUE(opened.empty()) << "no notification yet, no folder to open";

    tray.show_status(StatusState::transfer);
    ArrivalNotice notice;
    notice.count = 2;
    notice.folder = fs::path("Réception") / "Été";
    notice.title = "2 fichiers reçus (3 Mo)";
    notice.message = "Dernier : b.jpg";
    tray.notify_arrival(notice);
    tray.notification_clicked();
    EXPECT_EQ(opened, std::vector<fs::path>{notice.folder});

    window.showMinimized();
    tray.icon_clicked();
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
}

class Arrivals : public AppFixture {};

// Files sent through the real server: once the uploads are over and the quiet time has passed,
// the log tells the batch, and a click on its notification opens the reception folder through
// the window's own folder command.
TEST_F(Arrivals, ABatchIsToldOnceAndItsNotificationOpensTheFolder) {
    TavrikApp& a = start();
    ASSERT_NE(a.listening_port(), 0);
    ASSERT_NE(a.status_loop().tray(), nullptr);
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().tray()->look().tooltip.toStdString(), a.status_loop().text()->text().toStdString())
        << "the tray follows the light";

    const std::string url = "http://127.0.0.1:" + std::to_string(a.listening_port()) + "/upload";
    const auto r =
        test::http_post_multipart(url, {test::field("token", a.token()), test::file("a.jpg", std::string(3000, 'a')),
                                        test::file("b.jpg", std::string(3355443 - 3000, 'b'))});
    ASSERT_EQ(r.status, 200) << r.body;
    // Lines of the log that start with `prefix`.
    const auto count = [&](const std::string& prefix) {
        const auto lines = messages(0);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    const auto told = [&] { return count("Réception terminée : "); };
    // The answer came once both files were in, so both were posted to the window by then.
    QCoreApplication::processEvents();
    ASSERT_EQ(count("✓ Fichier reçu: "), 2);
    // The quiet time has not passed: nothing told yet.
    a.update_status_loop();
    EXPECT_EQ(told(), 0);

    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(run_until([&] { return told() == 1; }));
    const auto lines = messages(0);
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("Réception terminée : ", 0) == 0; });
    EXPECT_EQ(*line, "Réception terminée : 2 fichiers reçus (3,2 Mo)");
    clock.advance(std::chrono::seconds(60));
    a.update_status_loop();
    EXPECT_EQ(told(), 1) << "a batch is told once";

    a.status_loop().tray()->notification_clicked();
    const fs::path folder = a.state().reception_folder();
    EXPECT_EQ(opened, std::vector<fs::path>{folder});
    EXPECT_EQ(messages(0).back(), "Dossier ouvert: " + path_to_utf8(folder));
}

}  // namespace
}  // namespace plovarin
