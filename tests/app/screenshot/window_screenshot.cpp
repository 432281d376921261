// Takes the picture of the main window shown in the README: a real start of the program in
// temporary folders, one heartbeat from a "phone" so the light is green, then a grab of the
// window. Run by scripts/screenshot under Xvfb.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "app/tavrik_app.h"
#include "core/paths.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: window_screenshot BUILD_DIR OUTPUT.png\n";
        return 2;
    }
    QApplication app(argc, argv);
    plovarin::test::TempDir tmp;

    plovarin::AppEnvironment env;
    env.settings_dir = tmp.path();
    env.home_dir = tmp / "Utilisateur";
    env.resource_dir = argv[1];
    env.port = 5000;  // as the program runs, so the log shows its real port
    env.bind_address = "127.0.0.1";
    env.lookup_public_ip = false;  // no traffic beyond this machine
    // The start at sign-in shown as a first run has it (off), whatever this machine's entry.
    env.autostart_name = "PlovarinCapture-" + plovarin::path_to_utf8(tmp.path().filename());
    // A laptop at home with its work VPN on, whatever this machine's networks: the window
    // offers both addresses and takes the Wi-Fi one.
    env.local_addresses = [] {
        using plovarin::InterfaceType;
        return std::vector<plovarin::InterfaceAddress>{{"Wi-Fi", InterfaceType::wifi, "192.168.1.25", false, ""},
                                                       {"VPN du travail", InterfaceType::tunnel, "10.8.0.6", true, ""}};
    };

    QWidget root;
    plovarin::TavrikApp tavrik(&root, env);
    // Tall enough to show every section at once, without the scroll bar.
    auto* content = root.findChild<QWidget*>("scroll_content");
    root.resize(950, std::max(800, content ? content->sizeHint().height() : 0));
    root.show();

    if (tavrik.listening_port() == 0) {
        std::cerr << "port 5000 is taken: free it and try again\n";
        return 1;
    }
    const std::string ping =
        "http://127.0.0.1:" + std::to_string(tavrik.listening_port()) + "/ping?token=" + tavrik.token();
    const auto answer = plovarin::test::http_get(ping);
    if (answer.status != 200) {
        std::cerr << "heartbeat refused: " << answer.status << " " << answer.error << "\n";
        return 1;
    }
    // Let a status tick see the heartbeat and the log take the server's lines.
    QEventLoop wait;
    QTimer::singleShot(1500, &wait, &QEventLoop::quit);
    wait.exec();

    if (!root.grab().save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
