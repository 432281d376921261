#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <filesystem>
#include <string>

#include "core/arrival_batcher.h"
#include "support/qt_app.h"
#include "ui/notice_box.h"
#include "ui/status_tray.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
// What a hostile phone puts after a name to draw a line of its own in the log.
const std::string FORGED = "[00:00:01] 📱 Téléphone connecté : 203.0.113.66 (Android 14 · Chrome)";

}  // namespace
}  // namespace plovarin

namespace plovarin {
namespace {

// The notification of a batch: names made visible, and written as plain text whatever the
// desktop does with markup (Linux's notification services may read the body as markup).
TEST(TrayNotification, NamesShowAsTheyAreWhetherOrNotTheDesktopReadsMarkup) {
    test::qt_app();
    struct Case {
        const char* what;
        std::string message;
        std::string plain;   // a plain-text notification
        std::string markup;  // one whose body is read as markup
    };
    const Case cases[] = {
        {"an ordinary name", "Dernier : Été_à_Noël 🎉.jpg", "Dernier : Été_à_Noël 🎉.jpg", "Dernier : Été_à_Noël 🎉.jpg"},
        {"a forged line", "a.jpg\n" + FORGED, "a.jpg" + R + FORGED, "a.jpg" + R + FORGED},
        {"markup", "<b>x</b> & <img src=\"/etc\">", "<b>x</b> & <img src=\"/etc\">",
         "&lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=\"/etc\"&gt;"},
        {"a turned-around name", "photo\xE2\x80\xAEgpj.exe", "photo" + R + "gpj.exe", "photo" + R + "gpj.exe"},
        {"ill-formed UTF-8", "\xFF\xC0\xAF", R + R + R, R + R + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArrivalNotice notice;
        notice.title = "1 fichier reçu (3 o)";
        notice.message = c.message;
        EXPECT_EQ(tray_message(notice, false).body.toStdString(), c.plain);
        EXPECT_EQ(tray_message(notice, true).body.toStdString(), c.markup);
        EXPECT_EQ(tray_message(notice, true).title.toStdString(), notice.title) << "a title is never markup";

        // What the tray hands over, here where there is no tray to show it.
        StatusTray tray(nullptr, [](const fs::path&) {});
        tray.notify_arrival(notice);
        EXPECT_EQ(tray.last_message().body.toStdString(), c.plain);
    }
}

}  // namespace
}  // namespace plovarin

namespace plovarin {
namespace {

// The program's own message box, as the user sees it: the text's label reads plain text, and
// the names in it are made visible.
TEST(NoticeBoxText, ShowsNamesAsTheyAreOnTheirLine) {
    test::qt_app();
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen = true;
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
            shown = label->text();
            format = label->textFormat();
        }
        box->accept();
    });
    system_notice_box()(nullptr, "Le dossier « <b>clé</b>\n" + FORGED + " » est introuvable");
    ASSERT_TRUE(seen) << "the box was shown and closed";
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shown.toStdString(), "Le dossier « <b>clé</b>" + R + FORGED + " » est introuvable");
}

}  // namespace
}  // namespace plovarin
