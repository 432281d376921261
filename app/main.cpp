#include <cstdlib>
#include <iostream>
#include <utility>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "core/platform/process.h"
#include "core/visible_text.h"
#include "app/tavrik_app.h"
#include "ui/notice_box.h"
#include "ui/qt_translation.h"

int main(int argc, char** argv) {
    // Before anything allocates: an archive of thousands of small files depends on it.
    plovarin::platform::tune_allocator();
#if defined(__linux__)
    // Say plainly what is missing instead of the toolkit's own abort message.
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!qpa || !*qpa) && (!x11 || !*x11) && (!wayland || !*wayland)) {
        std::cerr << "Plovarin a besoin d'un écran : aucun affichage graphique n'est disponible "
                     "(ni DISPLAY ni WAYLAND_DISPLAY). Lancez-le depuis une session de bureau.\n";
        return 1;
    }
#endif
#if defined(_WIN32) && QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    // Before 6.8 the Windows platform draws text through GDI, which has no colour glyphs: the
    // window's emoji would show as black outlines. DirectWrite draws them in colour. A platform
    // chosen by the user still wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "windows:fontengine=directwrite");
#endif
    QApplication app(argc, argv);
    plovarin::install_qt_french(app, QCoreApplication::applicationDirPath());
    QWidget root;
    try {
        plovarin::AppEnvironment env = plovarin::AppEnvironment::real();
        env.started_with_session = plovarin::started_with_session(QCoreApplication::arguments());
        plovarin::TavrikApp tavrik(&root, std::move(env));
        tavrik.show_window();
        // Runs until the window is closed; then the process ends at once, without waiting for
        // the server's threads or the lookups (nor destroying what they may still use).
        tavrik.end_run(app.exec());
    } catch (const plovarin::AlreadyRunning&) {
        // The running copy goes on; the user has been told, and finds its window in front.
        plovarin::platform::bring_window_forward(plovarin::WINDOW_TITLE);
        return 0;
    } catch (const plovarin::StartupError& e) {
        // A double-clicked program has no terminal: say it in a window too.
        std::cerr << "Plovarin ne peut pas démarrer : " << plovarin::visible_text(e.what()) << std::endl;
        plovarin::show_plain_message_box(nullptr, QMessageBox::Critical, QString::fromUtf8("Plovarin"),
                                         QString::fromUtf8("Plovarin ne peut pas démarrer :\n") +
                                             QString::fromStdString(plovarin::visible_text(e.what())));
        return 1;
    }
}
