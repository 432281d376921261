#pragma once

#include <functional>
#include <string>

class QWidget;

namespace plovarin {

// Tells the user something that must not go unseen, in the system's message box, which waits
// for "OK". Tests put their own in and note what would have been shown.
using NoticeBox = std::function<void(QWidget* parent, const std::string& text)>;

NoticeBox system_notice_box();

}  // namespace plovarin
