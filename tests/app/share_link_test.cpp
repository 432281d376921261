// Drives the running program through its window and checks that the share link, the QR code
// picture and the log tell the same story. The tests start the program, change the public address
// or the local choice, then compare the link field with a URL rebuilt from address, port and
// token. The picture is not taken on faith: it is decoded again and its version measured from the
// pixels. Public address lookups go to a local HTTPS stub and finish later, so those tests wait
// for log lines or a field value before judging. The macro comes before the ZXing header because
// it makes the decoded text a UTF-8 std::string.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include "app_fixture.h"
#include "support/https_stub.h"

namespace plovarin {
namespace {

using test::AppFixture;

// What the picture gave back. A picture that can't be read leaves both strings empty and the
// version at 0.
struct Decoded {
    std::string text;
    std::string level;
    int version = 0;  // measured on the picture
};

// Reads the picture the window shows with a decoder of its own, and measures the symbol's
// version from the picture: the dark modules span `n` modules of a canvas that is n + 8
// modules (quiet zone) plus 40 pixels wide at 10 pixels a module, scaled to the picture.
Decoded decode_shown_code(const QLabel* label) {
    // Grayscale8 gives one byte a pixel, which is what the decoder's Lum format reads. QImage pads
    // its rows to a multiple of four bytes, hence the explicit row length passed below. The view
    // doesn't own the pixels, so the image has to stay alive while it is read.
    const QImage image = label->pixmap().toImage().convertToFormat(QImage::Format_Grayscale8);
    const auto result =
        ZXing::ReadBarcode(ZXing::ImageView(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                                            static_cast<int>(image.bytesPerLine())),
                           ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    Decoded d;
    // Returning early also keeps the measuring below away from a picture without a symbol, where
    // no sensible span exists.
    if (!result.isValid()) return d;
    d.text = result.text();
    d.level = result.ecLevel();
    // Both start outside the picture, so the first dark pixel sets them both. Columns are enough:
    // the symbol is square, and its corner patterns are dark right up to the left and right edges.
    int left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.constScanLine(y)[x] < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    // The last dark column counts too, hence the + 1.
    const double span = right - left + 1;  // n * 10 * W / (10n + 120), W the picture's width
    // The formula above solved for n. With 29 modules in a 340 pixel picture the span is about 240
    // pixels, and 120 * 240 / (3400 - 2400) gives 28.8. The light margin keeps the span below the
    // width, so the divisor stays above zero.
    const double modules = 120.0 * span / (10.0 * image.width() - 10.0 * span);
    // A version v symbol has 17 + 4v modules a side. The 28.8 above gives 2.95, rounded to 3, so
    // scaling errors below two modules don't change the answer.
    d.version = static_cast<int>(std::lround((modules - 17.0) / 4.0));
    return d;
}

// Smallest version holding `bytes` bytes in byte mode at level L (ISO/IEC 18004, table 7).
int smallest_version(std::size_t bytes) {
    // Entry v - 1 belongs to version v. The figures hold for level L alone, so the level must be
    // checked wherever another one could be in use.
    const std::size_t capacity[] = {17, 32, 53, 78, 106, 134, 154, 192, 230, 271, 321, 367};
    // The capacities grow, so the first that fits is the smallest: 54 bytes pass over 17, 32 and
    // 53 and stop at 78, version 4.
    for (int v = 1; v <= 12; ++v)
        if (bytes <= capacity[v - 1]) return v;
    // Longer than 367 bytes. An unread picture also has version 0, so a check of the version
    // belongs beside one of the text.
    return 0;
}

class ShareLink : public AppFixture {};

TEST_F(ShareLink, FirstCodeCarriesTheLocalAddressAndScansToTheUrlField) {
    TavrikApp& a = start();
    const std::string url =
        "http://" + a.share_link().local_ip() + ":" + std::to_string(a.share_link().port()) + "/?token=" + a.token();
    EXPECT_EQ(a.share_link().url_field()->text().toStdString(), url);
    EXPECT_TRUE(a.share_link().url_field()->isReadOnly());
    EXPECT_EQ(a.share_link().qr_label()->pixmap().size(), QSize(340, 340));
    const Decoded d = decode_shown_code(a.share_link().qr_label());
    EXPECT_EQ(d.text, url);
    EXPECT_EQ(d.level, "L");
    // The picture's size is fixed, so a version higher than needed would make the modules smaller
    // and harder to scan.
    EXPECT_EQ(d.version, smallest_version(url.size()));
}

TEST_F(ShareLink, TypingLogsEachChangeAndRedrawsTheCode) {
    TavrikApp& a = start();
    root->show();
    a.share_link().public_address_field()->setFocus();
    // One key event per character, so the field changes five times and five log lines are due. A
    // setText, as further down, is a single change with a single line.
    QTest::keyClicks(a.share_link().public_address_field(), "pc.fr");
    EXPECT_EQ(a.share_link().public_address(), "pc.fr");
    // Called without an argument, messages() leaves out the start-up lines that messages(0)
    // returns.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "QR Code mis à jour avec l'adresse publique: p",
                              "QR Code mis à jour avec l'adresse publique: pc",
                              "QR Code mis à jour avec l'adresse publique: pc.",
                              "QR Code mis à jour avec l'adresse publique: pc.f",
                              "QR Code mis à jour avec l'adresse publique: pc.fr",
                          }));
    const std::string url = "http://pc.fr:" + std::to_string(a.share_link().port()) + "/?token=" + a.token();
    EXPECT_EQ(a.share_link().url_field()->text().toStdString(), url);
    const Decoded d = decode_shown_code(a.share_link().qr_label());
    EXPECT_EQ(d.text, url);
    EXPECT_EQ(d.version, smallest_version(url.size()));

    // Spaces around the address are kept in the field and the log, not in the link.
    a.share_link().public_address_field()->setText("  pc.fr ");
    EXPECT_EQ(a.share_link().public_address(), "  pc.fr ");
    EXPECT_EQ(messages().back(), "QR Code mis à jour avec l'adresse publique:   pc.fr ");
    EXPECT_EQ(a.share_link().url_field()->text().toStdString(), url);

    a.share_link().public_address_field()->clear();
    EXPECT_EQ(messages().back(), "QR Code mis à jour avec l'IP locale");
    EXPECT_EQ(
        decode_shown_code(a.share_link().qr_label()).text,
        "http://" + a.share_link().local_ip() + ":" + std::to_string(a.share_link().port()) + "/?token=" + a.token());
}

TEST_F(ShareLink, AddressTooLongForAnyCodeKeepsThePictureAndTheUrlAndSaysWhyInTheLog) {
    TavrikApp& a = start();
    // A short address first, so that there is a known link and picture to compare with afterwards.
    a.share_link().public_address_field()->setText("203.0.113.7");
    const QString url_before = a.share_link().url_field()->text();
    // The key identifies the pixmap's content, so an equal key later shows that the picture was
    // left in place, not drawn again.
    const qint64 picture_before = a.share_link().qr_label()->pixmap().cacheKey();
    const std::size_t lines_before = log_lines().size();

    // Already over the 2953 bytes named in the expected message, before the scheme, port and token
    // are added.
    const std::string huge(3000, 'x');
    // The capture surrounds this one change, so the text compared below holds nothing from
    // start-up.
    testing::internal::CaptureStderr();
    a.share_link().public_address_field()->setText(QString::fromStdString(huge));
    const std::string err = testing::internal::GetCapturedStderr();
    // The address itself is accepted even though no code can carry it: the field's value and the
    // link differ until an address fits.
    EXPECT_EQ(a.share_link().public_address(), huge);
    EXPECT_EQ(a.share_link().url_field()->text(), url_before);
    EXPECT_EQ(a.share_link().qr_label()->pixmap().cacheKey(), picture_before);
    // On standard error and, for a windowed program that has none to show, in the log.
    const auto added = messages(lines_before);
    ASSERT_EQ(added.size(), 1u);
    // All of it French, sizes in bytes: nothing of the encoder's own English message.
    const std::size_t url_bytes =
        ("http://" + huge + ":" + std::to_string(a.share_link().port()) + "/?token=" + a.token()).size();
    EXPECT_EQ(added[0], "QR Code non mis à jour : l'adresse est trop longue pour un QR code (" +
                            std::to_string(url_bytes) + " octets, au plus 2953)");
    // The same sentence in both places, with a line end and nothing more on standard error.
    EXPECT_EQ(err, added[0] + "\n");

    // And the next address that fits works again.
    a.share_link().public_address_field()->setText("203.0.113.8");
    EXPECT_EQ(decode_shown_code(a.share_link().qr_label()).text,
              "http://203.0.113.8:" + std::to_string(a.share_link().port()) + "/?token=" + a.token());
}

// A lookup per case, through the window: the field, public_address and the log lines in order.
TEST_F(ShareLink, LookupsFillOrEmptyTheFieldAndLogInOrder) {
    // Shared by the cases, and declared before the table because its URLs and certificates are
    // built from it.
    test::HttpsStub stub;
    const std::string LOCAL = "QR Code mis à jour avec l'IP locale";
    const std::string FAILED = "Impossible de récupérer l'IP publique";
    const std::string ERROR = "Erreur lors de la récupération de l'IP publique: ";
    struct Case {
        const char* name;
        std::string url;
        std::string ca;
        std::string field;
        std::vector<std::string> lines;  // an entry ending in ": " is a prefix
    };
    // The field changes before the outcome is logged, so its own line comes first. A reply without
    // a usable address gives LOCAL then FAILED; a request that itself breaks down puts ERROR ahead
    // of them. The certificate case asks for the same URL as the first one and differs in the
    // authority alone.
    const Case cases[] = {
        {"address",
         stub.url("/address"),
         stub.trusted_ca(),
         "203.0.113.7",
         {"QR Code mis à jour avec l'adresse publique: 203.0.113.7", "IP publique récupérée: 203.0.113.7"}},
        {"spaces only", stub.url("/spaces"), stub.trusted_ca(), "", {LOCAL, FAILED}},
        {"not an address", stub.url("/text"), stub.trusted_ca(), "", {LOCAL, FAILED}},
        {"503", stub.url("/unavailable"), stub.trusted_ca(), "", {LOCAL, FAILED}},
        {"untrusted certificate", stub.url("/address"), stub.untrusted_ca(), "", {ERROR, LOCAL, FAILED}},
        {"stalled", stub.url("/stall"), stub.trusted_ca(), "", {ERROR, LOCAL, FAILED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TavrikApp& a = start([&](AppEnvironment& env) { env.public_ip_service = {c.url, c.ca}; });
        // An address unlike the local one, so the link kept during the lookup can be told from a
        // fallback to the local address.
        a.share_link().public_address_field()->setText("ancienne.example");
        const std::string old_url = a.share_link().url_field()->text().toStdString();
        // Taken after the setText above, whose own line must not count as the lookup's.
        const std::size_t skip = log_lines().size();

        // What the field and the link held at each change of the field.
        struct Seen {
            std::string text, public_address, url;
        };
        std::vector<Seen> seen;
        // Connected before the lookup starts, so the first entry is the field's first change in
        // it. The field is also the context object, which ends the connection with it.
        QObject::connect(
            a.share_link().public_address_field(), &QLineEdit::textChanged, a.share_link().public_address_field(), [&] {
                seen.push_back({a.share_link().public_address_field()->text().toStdString(),
                                a.share_link().public_address(), a.share_link().url_field()->text().toStdString()});
            });

        a.fetch_public_ip();
        ASSERT_TRUE(run_until([&] { return log_lines().size() >= skip + c.lines.size(); }));
        // Waiting stops as soon as enough lines exist; this lets a surplus line arrive, so the
        // exact count below can catch it.
        QCoreApplication::processEvents();
        const auto got = messages(skip);
        ASSERT_EQ(got.size(), c.lines.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (c.lines[i].ends_with(": ") && c.lines[i] == ERROR) {
                // Searching backwards from position 0 can match at the very start only, which
                // makes this a prefix test. What follows is the failure's own wording.
                EXPECT_EQ(got[i].rfind(ERROR, 0), 0u) << got[i];
                EXPECT_GT(got[i].size(), ERROR.size()) << "the failure's own text follows";
            } else {
                EXPECT_EQ(got[i], c.lines[i]);
            }
        }
        // While the lookup ran, the field showed the sentinel and the code the previous address.
        ASSERT_GE(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, "Récupération en cours...");
        // The sentinel is text for the eye: public_address() still gives the previous address, so
        // the link never carries the sentinel.
        EXPECT_EQ(seen[0].public_address, "ancienne.example");
        EXPECT_EQ(seen[0].url, old_url);
        EXPECT_EQ(a.share_link().public_address_field()->text().toStdString(), c.field);
        EXPECT_EQ(a.share_link().public_address(), c.field);
        // An empty field means the link falls back to the local address, as after a failed lookup.
        EXPECT_EQ(a.share_link().url_field()->text().toStdString(),
                  "http://" + (c.field.empty() ? a.share_link().local_ip() : c.field) + ":" +
                      std::to_string(a.share_link().port()) + "/?token=" + a.token());
    }
}

TEST_F(ShareLink, RefreshButtonStartsALookup) {
    test::HttpsStub stub;
    TavrikApp& a = start([&](AppEnvironment& env) {
        env.public_ip_service = {stub.url("/address"), stub.trusted_ca()};
    });
    root->show();
    // Found by its caption; it stays null if no button has that text, and the assertion then stops
    // the test before the click.
    QPushButton* refresh = nullptr;
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8("🔄 Rafraîchir l'IP")) refresh = b;
    ASSERT_NE(refresh, nullptr);
    QTest::mouseClick(refresh, Qt::LeftButton);
    // The click only starts the lookup. The sentinel never shows in public_address(), so this
    // waits for the real answer.
    ASSERT_TRUE(run_until([&] { return a.share_link().public_address() == "203.0.113.7"; }));
}

TEST_F(ShareLink, StartUpLooksTheAddressUpAfterTheStartLines) {
    test::HttpsStub stub;
    TavrikApp& a = start([&](AppEnvironment& env) {
        env.lookup_public_ip = true;
        env.public_ip_service = {stub.url("/address"), stub.trusted_ca()};
    });
    // Asserted, since the four entries are indexed right after.
    ASSERT_TRUE(run_until([&] { return log_lines().size() >= 4; }));
    const auto got = messages(0);
    EXPECT_EQ(got[0], "Application démarrée. Serveur en attente de connexions...");
    EXPECT_EQ(got[1].rfind("Serveur démarré sur http://", 0), 0u);
    EXPECT_EQ(got[2], "QR Code mis à jour avec l'adresse publique: 203.0.113.7");
    EXPECT_EQ(got[3], "IP publique récupérée: 203.0.113.7");
    EXPECT_EQ(decode_shown_code(a.share_link().qr_label()).text,
              "http://203.0.113.7:" + std::to_string(a.share_link().port()) + "/?token=" + a.token());
}

// A PC on Wi-Fi with a VPN on its default route and a WSL adapter: the code carries the Wi-Fi
// address, the log says why, and the drop-down beside the local address lets the user pick
// another one, which the link and the code follow at once, as long as no public address leads.
TEST_F(ShareLink, TheLocalAddressPickedInTheDropDownLeadsTheLinkAndTheCode) {
    TavrikApp& a = start([](AppEnvironment& env) {
        // The flag after the address marks the interface of the default route, here the VPN. The
        // WSL adapter is typed as ethernet and has no default route, yet it is expected to be
        // labelled virtual below, so neither fact settles that label alone.
        env.local_addresses = [] {
            return std::vector<InterfaceAddress>{
                {"Wi-Fi", InterfaceType::wifi, "192.168.1.25", false, "Intel(R) Wi-Fi 6 AX201 160MHz"},
                {"ProtonVPN", InterfaceType::unknown, "10.2.0.2", true, "WireGuard Tunnel"},
                {"vEthernet (WSL)", InterfaceType::ethernet, "172.24.80.1", false, "Hyper-V Virtual Ethernet Adapter"},
            };
        };
    });
    const auto link = [&](const std::string& address) {
        return "http://" + address + ":" + std::to_string(a.share_link().port()) + "/?token=" + a.token();
    };
    EXPECT_EQ(a.share_link().local_ip(), "192.168.1.25");
    EXPECT_EQ(a.share_link().url_field()->text().toStdString(), link("192.168.1.25"));
    EXPECT_EQ(decode_shown_code(a.share_link().qr_label()).text, link("192.168.1.25"));
    EXPECT_EQ(messages(0), (std::vector<std::string>{
                               "Application démarrée. Serveur en attente de connexions...",
                               "Serveur démarré sur http://192.168.1.25:" + std::to_string(a.listening_port()),
                               "Adresse locale 192.168.1.25 (« Wi-Fi ») : la route par défaut passe par 10.2.0.2 "
                               "(« ProtonVPN »), un VPN ou une carte virtuelle que le téléphone ne pourrait pas "
                               "joindre.",
                           }));

    QComboBox* choice = root->findChild<QComboBox*>("local_ip_choice");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice, a.share_link().address_choice());
    QStringList items;
    for (int i = 0; i < choice->count(); ++i) items << choice->itemText(i);
    // Here the items stand in the order the addresses were supplied, which the indices 1 and 2
    // below rely on.
    EXPECT_EQ(items, (QStringList{QString::fromUtf8("192.168.1.25 — Wi-Fi"),
                                  QString::fromUtf8("10.2.0.2 — ProtonVPN (VPN ou carte virtuelle)"),
                                  QString::fromUtf8("172.24.80.1 — vEthernet (WSL) (VPN ou carte virtuelle)")}));
    EXPECT_EQ(choice->currentIndex(), 0);
    QStringList labels;
    for (QLabel* l : root->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(QString::fromUtf8("Adresse IP locale:")));

    // Picked with the keyboard, as a user would.
    root->show();
    choice->setFocus();
    const std::size_t skip = log_lines().size();
    // On a closed combo box the key moves straight to the next item, from index 0 to 1.
    QTest::keyClick(choice, Qt::Key_Down);
    EXPECT_EQ(choice->currentIndex(), 1);
    EXPECT_EQ(a.share_link().local_ip(), "10.2.0.2");
    EXPECT_EQ(a.share_link().url_field()->text().toStdString(), link("10.2.0.2"));
    EXPECT_EQ(decode_shown_code(a.share_link().qr_label()).text, link("10.2.0.2"));
    EXPECT_EQ(messages(skip),
              (std::vector<std::string>{"QR Code mis à jour avec l'IP locale: 10.2.0.2 (« ProtonVPN »)"}));

    // A public address leads the link; the pick still counts once it is cleared.
    a.share_link().public_address_field()->setText("pc.fr");
    // Under a public address the pick doesn't alter the link, so the log has another sentence, one
    // that doesn't announce a new code.
    choice->setCurrentIndex(2);
    EXPECT_EQ(a.share_link().url_field()->text().toStdString(), link("pc.fr"));
    EXPECT_EQ(messages().back(), "Adresse IP locale choisie: 172.24.80.1 (« vEthernet (WSL) »)");
    a.share_link().public_address_field()->clear();
    EXPECT_EQ(decode_shown_code(a.share_link().qr_label()).text, link("172.24.80.1"));

    // The pick is for this session only: the settings file keeps its two folders alone.
    const std::string saved = test::read_file(a.config_file().path());
    EXPECT_EQ(saved.find("172.24.80.1"), std::string::npos) << saved;
}

// One address: the plain line of old, no drop-down.
TEST_F(ShareLink, ASingleLocalAddressIsShownAsAPlainLine) {
    TavrikApp& a = start();
    // Null when there is a single address, so callers must test it before use.
    EXPECT_EQ(a.share_link().address_choice(), nullptr);
    // Searched by type without a name, so this rules out a combo box anywhere in the window.
    EXPECT_EQ(root->findChild<QComboBox*>(), nullptr);
    QStringList labels;
    for (QLabel* l : root->findChildren<QLabel*>()) labels << l->text();
    // Caption and address share one label here; with several addresses the label ends at the colon
    // and the drop-down holds the rest.
    EXPECT_TRUE(labels.contains(QString::fromUtf8("Adresse IP locale: 192.168.1.25")));
    EXPECT_EQ(decode_shown_code(a.share_link().qr_label()).text,
              "http://192.168.1.25:" + std::to_string(a.share_link().port()) + "/?token=" + a.token());
}

}  // namespace
}  // namespace plovarin
