#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <filesystem>
#include <string>
#include <vector>

#include "core/arrival_batcher.h"
#include "support/qt_app.h"
#include "ui/status_indicator.h"
#include "ui/status_tray.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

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

// The right click's menu: its three entries in order, each doing what it says, also where the
// desktop has no tray to show it on.
TEST(StatusTray, MenuOpensTheWindowTheFolderAndQuits) {
    test::qt_app();
    QWidget window;
    int folder_opened = 0, quit = 0;
    StatusTray tray(
        &window, [](const fs::path&) {}, TrayCommands{[&] { ++folder_opened; }, [&] { ++quit; }});
    ASSERT_NE(tray.menu(), nullptr);
    std::vector<std::string> entries;
    for (const QAction* action : tray.menu()->actions())
        if (!action->isSeparator()) entries.push_back(action->text().toStdString());
    EXPECT_EQ(entries, (std::vector<std::string>{"Ouvrir Plovarin", "Ouvrir le dossier de réception", "Quitter"}));

    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    tray.open_window_action()->trigger();
    EXPECT_FALSE(window.isMinimized()) << "brought forward, restored";
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(folder_opened + quit, 0);

    tray.open_folder_action()->trigger();
    EXPECT_EQ(folder_opened, 1);
    EXPECT_EQ(quit, 0);
    tray.quit_action()->trigger();
    EXPECT_EQ(quit, 1);
    EXPECT_EQ(folder_opened, 1);
}

}  // namespace
}  // namespace plovarin
