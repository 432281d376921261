// As in every file of these tests that reads codes: the decoder's classes must be the same in all.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/paths.h"
#include "core/settings.h"
#include "ui/main_window.h"
#include "ui/palette.h"
#include "ui/status_indicator.h"
#include "ui/theme.h"
#include "app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;

QString led_colour(QLabel* led) {
    led->ensurePolished();
    return led->palette().color(QPalette::WindowText).name(QColor::HexRgb).toUpper();
}

class Window : public AppFixture {};

TEST_F(Window, LightFollowsHeartbeatsTransfersAndTheClockAndStopsWithTheWindow) {
    TavrikApp& a = start();
    EXPECT_TRUE(a.status_loop_scheduled()) << "the first tick ran during start-up";
    ASSERT_NE(a.listening_port(), 0);
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().text()->text().toStdString(), "Statut: En attente du téléphone");

    // A real heartbeat, stamped with the test's clock.
    const std::string base = "http://127.0.0.1:" + std::to_string(a.listening_port());
    ASSERT_EQ(test::http_get(base + "/ping?token=" + a.token()).status, 200);
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().text()->text().toStdString(), "Statut: Téléphone connecté");
    EXPECT_EQ(led_colour(a.status_loop().light()), LED_GREEN_GLOW);

    {
        TransferGuard upload(a.state());
        clock.advance(std::chrono::seconds(60));
        a.update_status_loop();
        EXPECT_EQ(a.status_loop().text()->text().toStdString(), "Statut: Transfert en cours");
    }
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().text()->text().toStdString(), "Statut: En attente du téléphone");
    EXPECT_EQ(led_colour(a.status_loop().light()), LED_ORANGE_GLOW);

    // The timer drives the same tick: the next one picks up a fresh heartbeat by itself.
    ASSERT_EQ(test::http_get(base + "/ping?token=" + a.token()).status, 200);
    ASSERT_TRUE(
        run_until([&] { return a.status_loop().text()->text() == QString::fromUtf8("Statut: Téléphone connecté"); }));

    root.reset();
    a.update_status_loop();
    EXPECT_FALSE(a.status_loop_scheduled()) << "no tick once the window is gone";
}

// Each phone's first heartbeat names it in the log; the light's tooltip names those of the last
// minute. Two loopback addresses play two phones.
TEST_F(Window, PhonesAreNamedInTheLogOnceAndInTheLightsTooltipForAMinute) {
    TavrikApp& a = start();
    ASSERT_NE(a.listening_port(), 0);
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().light()->toolTip().toStdString(), "Aucun téléphone vu dans la dernière minute");

    const std::string samsung =
        "Mozilla/5.0 (Linux; Android 14; SAMSUNG SM-S918B) AppleWebKit/537.36 (KHTML, like "
        "Gecko) SamsungBrowser/24.0 Chrome/117.0.0.0 Mobile Safari/537.36";
    const std::string firefox = "Mozilla/5.0 (Android 13; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0";
    auto ping_from = [&](const char* address, const std::string& user_agent) {
        test::RawClient client(a.listening_port(), address);
        client.send_all("GET /ping?token=" + a.token() + " HTTP/1.1\r\nHost: x\r\nUser-Agent: " + user_agent +
                        "\r\nConnection: close\r\n\r\n");
        return test::status_of(client.read_all());
    };
    const std::string first = "📱 Téléphone connecté : 127.0.0.1 (Android 14 · Samsung Internet)";
    const std::string second = "📱 Téléphone connecté : 127.0.0.2 (Android 13 · Firefox)";

    ASSERT_EQ(ping_from("127.0.0.1", samsung), 200);
    ASSERT_TRUE(run_until([&] { return messages().size() == 1; }));
    EXPECT_EQ(messages(), std::vector<std::string>{first});
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().light()->toolTip().toStdString(),
              "Téléphone vu dans la dernière minute :\n127.0.0.1 (Android 14 · Samsung Internet)");

    clock.advance(std::chrono::seconds(30));
    ASSERT_EQ(ping_from("127.0.0.2", firefox), 200);
    ASSERT_EQ(ping_from("127.0.0.1", samsung), 200);
    ASSERT_TRUE(run_until([&] { return messages().size() >= 2; }));
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().light()->toolTip().toStdString(),
              "Téléphones vus dans la dernière minute :\n"
              "127.0.0.1 (Android 14 · Samsung Internet)\n"
              "127.0.0.2 (Android 13 · Firefox)");

    // A minute after the first phone's last heartbeat, only the second one is still named.
    clock.advance(std::chrono::seconds(59));
    ASSERT_EQ(ping_from("127.0.0.2", firefox), 200);
    clock.advance(std::chrono::seconds(1));
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().light()->toolTip().toStdString(),
              "Téléphone vu dans la dernière minute :\n127.0.0.2 (Android 13 · Firefox)");
    clock.advance(std::chrono::seconds(60));
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().light()->toolTip().toStdString(), "Aucun téléphone vu dans la dernière minute");

    // Heartbeats from phones already seen added nothing to the log.
    QCoreApplication::processEvents();
    EXPECT_EQ(messages(), (std::vector<std::string>{first, second}));
}

TEST_F(Window, SectionsTextsAndFields) {
    TavrikApp& a = start();
    QStringList labels;
    for (QLabel* l : root->findChildren<QLabel*>()) labels << l->text();
    for (const char* text : {"Plovarin", "Adresse Publique (IP ou Domaine):", "Laissez vide pour utiliser l'IP locale",
                             "Scannez ce QR Code avec votre smartphone Android:", "Dossier de réception:",
                             "Dossier d'envoi (PC vers Mobile):", "Journal des transferts:"}) {
        EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
    }
    EXPECT_TRUE(labels.contains(QString::fromStdString("Adresse IP locale: " + a.share_link().local_ip())));
    EXPECT_EQ(labels.filter(QRegularExpression("^Plovarin \\d+\\.\\d+\\.\\d+$")).size(), 1)
        << "without a maker's address the link line is the credit alone";
    EXPECT_EQ(a.share_link().public_address_field()->placeholderText().toStdString(), "Récupération automatique...");
    EXPECT_EQ(a.folder_label(FolderRole::reception)->text().toStdString(), path_to_utf8(a.state().reception_folder()));
    EXPECT_EQ(a.folder_label(FolderRole::send)->text().toStdString(), path_to_utf8(a.state().send_folder()));
    EXPECT_TRUE(root->findChild<QScrollArea*>() != nullptr);

    // The share URL can be selected and copied, not edited.
    root->show();
    a.share_link().url_field()->setText("http://x/");
    a.share_link().url_field()->setFocus();
    QTest::keyClicks(a.share_link().url_field(), "abc");
    EXPECT_EQ(a.share_link().url_field()->text().toStdString(), "http://x/");
    a.share_link().url_field()->selectAll();
    EXPECT_EQ(a.share_link().url_field()->selectedText().toStdString(), "http://x/");

    // The log stays editable but a new line always lands at its very end.
    a.log_view()->moveCursor(QTextCursor::Start);
    a.log_view()->insertPlainText("note ");
    a.add_log("fin");
    EXPECT_TRUE(a.log_view()->toPlainText().endsWith(QString::fromUtf8("] fin\n")));
}

TEST_F(Window, ButtonCornersAreRoundEvenWhenAskedLargerThanHalfTheHeight) {
    EXPECT_EQ(drawn_radius(button_radius(ButtonShape::header), button_height(ButtonShape::header)), 20);
    EXPECT_EQ(drawn_radius(8, 32), 8);
    start();
    root->resize(950, 1400);  // every section in view
    root->show();
    // Each kind of button, in its theme colour, with corners that let the ground show through
    // (Qt draws square corners when a radius is more than half the height).
    struct Case {
        const char* text;
        int nth;
        const char* colour;
    };
    for (const Case c :
         {Case{"📁 Ouvrir le dossier", 0, AERO_BUTTON_BLUE}, Case{"⚙️ Paramètres", 0, AERO_BUTTON_AQUA},
          Case{"Ouvrir le dossier", 0, AERO_BUTTON_BLUE}, Case{"Changer le dossier", 1, AERO_BUTTON_AQUA},
          Case{"🔄 Rafraîchir l'IP", 0, AERO_BUTTON_AQUA}}) {
        QList<QPushButton*> found;
        for (QPushButton* b : root->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8(c.text)) found << b;
        ASSERT_GT(found.size(), c.nth) << c.text;
        // The window's own picture of the button: a grab of the button alone fills its corners.
        const QImage picture =
            root->grab(QRect(found[c.nth]->mapTo(root.get(), QPoint(0, 0)), found[c.nth]->size())).toImage();
        const QColor colour(QString::fromLatin1(c.colour));
        EXPECT_EQ(picture.pixelColor(picture.width() / 2, 2), colour) << c.text;
        EXPECT_NE(picture.pixelColor(1, 1), colour) << c.text << ": square corner";
        EXPECT_NE(picture.pixelColor(picture.width() - 2, picture.height() - 2), colour) << c.text;
    }
}

// Contrast ratio of two colours, as the accessibility guidelines count it (1 to 21).
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    double hi = luminance(a), lo = luminance(b);
    if (hi < lo) std::swap(hi, lo);
    return (hi + 0.05) / (lo + 0.05);
}

// How well `label`'s text stands out in `window`'s own picture of it: the picture's most
// common colour is the ground, and the text's strongest pixel is measured against it.
double drawn_contrast(QWidget* window, QWidget* label) {
    const QImage picture = window->grab(QRect(label->mapTo(window, QPoint(0, 0)), label->size())).toImage();
    std::map<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) ++counts[picture.pixel(x, y)];
    if (counts.empty()) return 0.0;
    const QColor ground = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                              return a.second < b.second;
                          })->first;
    double best = 1.0;
    for (const auto& [rgb, n] : counts) best = std::max(best, contrast(ground, QColor(rgb)));
    return best;
}

// The dialogs opened over the window (a message box, the folder dialog) keep the system's
// readable look: the window's dark theme, with its light texts, stays on the window. The help
// window, the program's own, keeps the theme.
TEST_F(Window, DialogsOverTheWindowAreReadableAndTheHelpWindowKeepsTheTheme) {
    start();
    root->show();

    QMessageBox box(QMessageBox::Warning, "Plovarin",
                    QString::fromUtf8("Le dossier d'envoi « /media/clé/Envoi » est introuvable : Plovarin utilise "
                                      "« /home/someone/Desktop/Envoi_Mobile » à sa place."),
                    QMessageBox::Ok, root.get());
    box.show();
    QCoreApplication::processEvents();
    auto* text = box.findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(text, nullptr);
    EXPECT_GE(drawn_contrast(&box, text), 4.5);
    QAbstractButton* ok = box.button(QMessageBox::Ok);
    ASSERT_NE(ok, nullptr);
    const QPalette p = ok->palette();
    EXPECT_GE(contrast(p.color(QPalette::ButtonText), p.color(QPalette::Button)), 4.5)
        << p.color(QPalette::ButtonText).name().toStdString() << " on "
        << p.color(QPalette::Button).name().toStdString();
    box.close();

    QFileDialog dialog(root.get(), QString::fromUtf8("Sélectionner le dossier de réception"),
                       QString::fromStdString(path_to_utf8(tmp.path())));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.show();
    QCoreApplication::processEvents();
    for (const char* name : {"lookInLabel", "fileNameLabel"}) {
        auto* label = dialog.findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_GE(drawn_contrast(&dialog, label), 4.5) << name;
    }
    dialog.close();

    QWidget* help = app->show_help_window();
    QCoreApplication::processEvents();
    auto* help_title = help->findChildren<QLabel*>().value(0);
    ASSERT_NE(help_title, nullptr);
    EXPECT_EQ(help_title->palette().color(QPalette::WindowText), QColor(QString::fromLatin1(TEXT_LABEL)));
    EXPECT_EQ(help->grab().toImage().pixelColor(2, 2), QColor(QString::fromLatin1(AERO_OCEAN_DARK)));
    help->close();
}

TEST_F(Window, LongFolderPathWrapsOntoFurtherLines) {
    const fs::path deep = tmp / "home" / std::string(60, 'a') / std::string(60, 'b') / std::string(60, 'c');
    test::write_file(tmp / CONFIG_FILE_NAME, "{\"reception_folder\": \"" + path_to_utf8(deep) +
                                                 "\", \"sending_dir\": \"" + path_to_utf8(tmp / "home") + "\"}");
    fs::create_directories(deep);
    TavrikApp& a = start();
    root->show();
    QLabel* label = a.folder_label(FolderRole::reception);
    EXPECT_LE(label->width(), 700);
    const int one_line = label->fontMetrics().height();
    EXPECT_GE(label->heightForWidth(700), 2 * one_line) << label->text().toStdString();
}

// The window on the screen the tests run on: 1920 × 1080 by default, and the laptop screens
// where it used to reach past the bottom edge (ctest's ui_window_fits_* runs). The code must be
// whole on the screen, read from what the window draws, as opened and at its least size.
class WindowFit : public AppFixture {};

std::string read_code(const QImage& picture) {
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    const auto result =
        ZXing::ReadBarcode(ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                            static_cast<int>(grey.bytesPerLine())),
                           ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    return result.isValid() ? result.text() : std::string();
}

TEST_F(WindowFit, WholeQrCodeOnTheScreenAsOpenedAndAtTheLeastSize) {
    TavrikApp& a = start();
    const QRect screen = root->screen()->availableGeometry();
    // What Windows adds around the content (title bar, borders) must fit too.
    const QSize frame(16, 40);
    if (screen.width() >= 950 + frame.width() && screen.height() >= 800 + frame.height()) {
        EXPECT_EQ(root->size(), QSize(950, 800));
        EXPECT_EQ(root->minimumSize(), QSize(900, 750));
    }
    root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
    const std::string url = a.share_link().url_field()->text().toStdString();
    ASSERT_FALSE(url.empty());

    for (const bool least : {false, true}) {
        SCOPED_TRACE(least ? "at its least size" : "as opened");
        if (least) root->resize(root->minimumSize());
        QCoreApplication::processEvents();
        const QRect window = root->geometry();
        SCOPED_TRACE(std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + " screen, window " +
                     std::to_string(window.width()) + "x" + std::to_string(window.height()));
        EXPECT_LE(window.width() + frame.width(), screen.width());
        EXPECT_LE(window.height() + frame.height(), screen.height());
        EXPECT_TRUE(screen.contains(root->frameGeometry()));

        // The code, scrolled to the top as the window opens, lies inside the window.
        const QRect code(a.share_link().qr_label()->mapTo(root.get(), QPoint(0, 0)), a.share_link().qr_label()->size());
        EXPECT_TRUE(root->rect().contains(code)) << code.y() << "+" << code.height();
        EXPECT_GE(code.width(), 150);
        // Read from what the window draws around the code's place, cut by the window's edge.
        const QImage drawn = root->grab(code.adjusted(-20, -20, 20, 20) & root->rect()).toImage();
        EXPECT_EQ(read_code(drawn), url);
    }
}

}  // namespace
}  // namespace plovarin
