/*
 * Wraps Qt's modal warning box as a callable; events still run while it waits.
 */
#include "ui/notice_box.h"

#include <QMessageBox>
#include <QString>

namespace plovarin {

NoticeBox system_notice_box() {
    return [](QWidget* parent, const std::string& text) {
        QMessageBox::warning(parent, QStringLiteral("Plovarin"), QString::fromStdString(text));
    };
}

}  // namespace plovarin
