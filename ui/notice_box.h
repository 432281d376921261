#pragma once

#include <functional>
#include <string>

#include <QMessageBox>

class QWidget;

namespace plovarin {

// Tells the user something that must not go unseen, in the system's message box, which waits
// for "OK". Tests put their own in and note what would have been shown.
using NoticeBox = std::function<void(QWidget* parent, const std::string& text)>;

NoticeBox system_notice_box();

// The system's message box with `text` in it as plain text, never read as markup; waits for
// "OK". Names from outside in `text` must have been made visible (visible_text) already.
void show_plain_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

}  // namespace plovarin
