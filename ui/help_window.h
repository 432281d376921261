#pragma once

class QWidget;

namespace plovarin {

// The guide to using the program from outside the home network, exactly as the window shows it.
extern const char* const HELP_GUIDE_TEXT;

// Opens a new, non-modal help window over `parent` and returns it; it deletes itself when closed.
QWidget* open_help_window(QWidget* parent);

}  // namespace plovarin
