#pragma once

#include <QApplication>

namespace plovarin::test {

// The one QApplication of a widget test program, made on first use (the tests run with
// QT_QPA_PLATFORM=offscreen).
inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "plovarin-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace plovarin::test
