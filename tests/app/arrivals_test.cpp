#include <QCoreApplication>
#include <QLabel>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "ui/status_tray.h"
#include "app_fixture.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;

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
