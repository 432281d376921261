#include "ui/notice_box.h"

#include <QMessageBox>
#include <QString>

#include "core/visible_text.h"

namespace plovarin {

void show_plain_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    // Read as it is: a folder's name that looks like markup is not drawn as markup.
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

NoticeBox system_notice_box() {
    return [](QWidget* parent, const std::string& text) {
        // One line, as the log's: the names it holds can't start lines or turn around.
        show_plain_message_box(parent, QMessageBox::Warning, QStringLiteral("Plovarin"),
                               QString::fromStdString(visible_text(text)));
    };
}

}  // namespace plovarin
