/*
 * Checks the main window's status light from end to end: a snapshot and a time go through
 * status_state, show_status puts the result on the widgets, and colour and text are read back from
 * them.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include "core/shared_state.h"
#include "support/qt_app.h"
#include "ui/main_window.h"
#include "ui/status_indicator.h"
#include "ui/theme.h"

namespace plovarin {
namespace {

// Style sheet colours reach the palette when a widget is polished, normally at its first show; the
// window here is never shown, so the polish is forced before reading.
QString led_colour(QLabel* led) {
    led->ensurePolished();
    return led->palette().color(QPalette::WindowText).name(QColor::HexRgb).toUpper();
}

TEST(StatusIndicator, StatesInTheirOrderWithColourAndText) {
    test::qt_app();
    const double now = 1700000000.0;
    struct Case {
        const char* name;
        StatusSnapshot status;
        const char* colour;
        const char* text;
    };
    // The 5 s limit is exclusive. Whole seconds of this size are exact in a double, so now - 5.0
    // lies right on it.
    const Case cases[] = {
        {"stopped beats everything", {false, true, now - 1}, "#808080", "Statut: Serveur arrêté"},
        {"transfer beats an old heartbeat", {true, true, now - 60}, "#3498DB", "Statut: Transfert en cours"},
        {"heartbeat 4.9 s old", {true, false, now - 4.9}, "#00FF88", "Statut: Téléphone connecté"},
        {"heartbeat exactly 5 s old", {true, false, now - 5.0}, "#FFB347", "Statut: En attente du téléphone"},
        {"never a heartbeat", {true, false, 0.0}, "#FFB347", "Statut: En attente du téléphone"},
    };
    QWidget window;
    window.setObjectName("main_window");
    window.setStyleSheet(aero_theme_sheet());
    MainWindowWidgets w = build_main_window(&window, "10.0.0.2", "/a", "/b", {});
    EXPECT_EQ(led_colour(w.status_led), "#666666") << "unlit before the first tick";
    EXPECT_EQ(w.status_text->text().toStdString(), "Statut: Serveur arrêté") << "before the first tick";
    for (const Case& c : cases) {
        // The same widgets serve each case, so a colour left over from the previous state would
        // fail here.
        show_status(w.status_led, w.status_text, status_state(c.status, now));
        EXPECT_EQ(led_colour(w.status_led), c.colour) << c.name;
        EXPECT_EQ(w.status_text->text().toStdString(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace plovarin
