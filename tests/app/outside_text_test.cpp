#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_text.h"
#include "core/paths.h"
#include "core/settings.h"
#include "app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
// What a hostile phone puts after a name to draw a line of its own in the log.
const std::string FORGED = "[00:00:01] 📱 Téléphone connecté : 203.0.113.66 (Android 14 · Chrome)";

// The ways a name has to leave its line or turn around, and what the window shows in their place.
struct Breaker {
    const char* what;
    std::string bytes;
};
const Breaker BREAKERS[] = {
    {"line feed", "\n"},
    {"carriage return", "\r"},
    {"line separator U+2028", "\xE2\x80\xA8"},
    {"paragraph separator U+2029", "\xE2\x80\xA9"},
    {"NEL U+0085", "\xC2\x85"},
    {"right-to-left override U+202E", "\xE2\x80\xAE"},
};

class OutsideText : public AppFixture {
protected:
    // The log's rows once the time stamp is left out, all of them.
    std::vector<std::string> rows() const { return messages(0); }
    // Those after the first `count`.
    std::vector<std::string> rows_since(std::size_t count) const {
        const auto all = rows();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
    }
};

// A file whose name carries a forged log line, sent by a phone through the real server, that
// can't be saved: its failure is one row of the log, the forged line inside it, made visible.
TEST_F(OutsideText, AnUnsavableFilesNameStaysOnTheRowOfItsFailure) {
    TavrikApp& a = start([](AppEnvironment& env) {
        env.upload_write_fault = [](const std::string&) { return std::make_error_code(std::errc::permission_denied); };
    });
    ASSERT_NE(a.listening_port(), 0);
    const std::string refused = error_text(std::make_error_code(std::errc::permission_denied));
    for (const Breaker& b : BREAKERS) {
        SCOPED_TRACE(b.what);
        const std::string name = "x.jpg" + b.bytes + FORGED;
        const std::string boundary = "b0undary";
        const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
                                 a.token() + "\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"" + name +
                                 "\"\r\nContent-Type: image/jpeg\r\n\r\nJPEG\r\n--" + boundary + "--\r\n";
        const std::size_t before = rows().size();
        test::RawClient client(a.listening_port());
        ASSERT_TRUE(client.connected());
        client.send_all(
            "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; "
            "boundary=" +
            boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string reply = client.read_all();
        ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;

        // The line was posted before the answer left: it is in once the queue is run.
        QCoreApplication::processEvents();
        const std::string expected = "✗ Impossible d'enregistrer x.jpg" + R + FORGED + " : " + refused;
        EXPECT_EQ(rows_since(before), std::vector<std::string>{expected}) << "the failure is one row";
        EXPECT_EQ(a.log_view()->document()->blockCount(), static_cast<int>(rows().size()) + 1)
            << "one paragraph of the log per row, and the empty one after the last";
    }
}

// What the user types or picks, and what the server's folders are called, go on their row too.
TEST_F(OutsideText, TypedAddressesAndChosenFoldersStayOnTheirRow) {
    TavrikApp& a = start();
    for (const Breaker& b : BREAKERS) {
        SCOPED_TRACE(b.what);
        std::size_t before = rows().size();
        a.share_link().public_address_field()->setText(QString::fromStdString("203.0.113.7" + b.bytes + FORGED));
        QCoreApplication::processEvents();
        const auto typed = rows();
        ASSERT_EQ(typed.size(), before + 1);
        EXPECT_EQ(typed.back().find(b.bytes), std::string::npos) << typed.back();
        EXPECT_NE(typed.back().find(R + FORGED), std::string::npos) << typed.back();
        a.share_link().public_address_field()->clear();
        QCoreApplication::processEvents();

        before = rows().size();
        dialog_answer = tmp / ("Photos" + b.bytes + "[00:00:01] Dossier de réception changé: C:\\");
        fs::create_directories(dialog_answer);
        a.select_folder();
        const auto chosen = rows();
        ASSERT_EQ(chosen.size(), before + 1);
        EXPECT_EQ(chosen.back(), "Dossier de réception changé: " + path_to_utf8(tmp.path()) + "/Photos" + R +
                                     "[00:00:01] Dossier de réception changé: C:\\");
        EXPECT_EQ(a.folder_label(FolderRole::reception)->text().toStdString().find(b.bytes), std::string::npos);
    }

    // A folder whose name looks like markup shows as its name, not drawn as markup.
    dialog_answer = tmp / "<b>gras</b>";
    fs::create_directories(dialog_answer);
    a.select_folder();
    EXPECT_EQ(a.folder_label(FolderRole::reception)->textFormat(), Qt::PlainText);
    EXPECT_EQ(a.folder_label(FolderRole::reception)->text().toStdString(), path_to_utf8(dialog_answer));
}

// The light's tooltip names phones by their address and a summary of their browser: a forged
// User-Agent brings nothing of its own into it, nor into the log.
TEST_F(OutsideText, AForgedUserAgentBringsNothingIntoTheTooltipOrTheLog) {
    TavrikApp& a = start();
    ASSERT_NE(a.listening_port(), 0);
    const std::string forged_agent = "Android 14\xE2\x80\xA8" + FORGED + "\xE2\x80\xAE\xC2\x85 <b>x</b>; Chrome/1 \xFF";
    test::RawClient client(a.listening_port());
    client.send_all("GET /ping?token=" + a.token() + " HTTP/1.1\r\nHost: x\r\nUser-Agent: " + forged_agent +
                    "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(test::status_of(client.read_all()), 200);
    ASSERT_TRUE(run_until([&] { return rows().size() == 3; }));
    EXPECT_EQ(rows().back(), "📱 Téléphone connecté : 127.0.0.1 (Android 14 · Chrome)");
    a.update_status_loop();
    EXPECT_EQ(a.status_loop().light()->toolTip().toStdString(),
              "Téléphone vu dans la dernière minute :\n127.0.0.1 (Android 14 · Chrome)");
}

// A saved folder whose name carries a forged line, gone from the disk: the message box and the
// log say so on one line each.
TEST_F(OutsideText, ASavedFoldersNameStaysOnOneLineOfTheMessageBoxAndTheLog) {
    for (const Breaker& b : BREAKERS) {
        SCOPED_TRACE(b.what);
        const std::string odd = "clé" + b.bytes + "[00:00:01] Plovarin utilise « C:\\ »";
        const fs::path saved = tmp / odd / "Photos";
        nlohmann::json settings = {{"reception_folder", path_to_utf8(saved)}};
        test::write_file(tmp / CONFIG_FILE_NAME, settings.dump());
        notices.clear();
        TavrikApp& a = start();
        QCoreApplication::processEvents();
        const fs::path fallback = tmp / "home" / "Desktop" / "Photos_Mobile";
        const std::string told = "Le dossier de réception « " + path_to_utf8(tmp.path()) + "/clé" + R +
                                 "[00:00:01] Plovarin utilise « C:\\ »/Photos » est introuvable : Plovarin utilise « " +
                                 path_to_utf8(fallback) + " » à sa place.";
        EXPECT_EQ(notices, std::vector<std::string>{told});
        const auto lines = rows();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "⚠️ " + told);
        EXPECT_EQ(a.state().reception_folder(), fallback);
    }
}

}  // namespace
}  // namespace plovarin
