#pragma once

#include <cstdint>
#include <string>

class QWidget;

namespace plovarin {

// The guide to using the program from outside the home network, as the window shows it while
// the program listens on its usual port, GUIDE_PORT.
extern const char* const HELP_GUIDE_TEXT;
constexpr std::uint16_t GUIDE_PORT = 5000;

// The guide for a program listening on `listening_port`: HELP_GUIDE_TEXT itself on GUIDE_PORT
// (or when nothing listens), else with that port wherever the guide names GUIDE_PORT.
std::string help_guide_text(std::uint16_t listening_port);

// Opens a new, non-modal help window over `parent` with the guide for `listening_port`, and
// returns it; it deletes itself when closed.
QWidget* open_help_window(QWidget* parent, std::uint16_t listening_port);

}  // namespace plovarin
