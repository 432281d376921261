#pragma once

#include <string>
#include <vector>

#include "core/shared_state.h"

class QLabel;
class QString;

namespace plovarin {

// A heartbeat younger than this (seconds) means the phone has the page open.
inline constexpr double HEARTBEAT_WINDOW_SECONDS = 5.0;
// Time between two looks at the status fields.
inline constexpr int STATUS_PERIOD_MS = 1000;

// The phones named in the light's tooltip: those heard within this many seconds.
inline constexpr double SEEN_PHONES_WINDOW_SECONDS = 60.0;

enum class StatusState { stopped, transfer, connected, waiting };

// The first state that holds, in this order: stopped, transfer, connected, waiting.
StatusState status_state(const StatusSnapshot& status, double now_seconds);

const char* status_colour(StatusState state);
const char* status_message(StatusState state);

// Shows `state` on the light and its text.
void show_status(QLabel* led, QLabel* text, StatusState state);

// The light's tooltip: the phones heard in the last minute, one a line ("192.168.1.23
// (Android 14 · Chrome)"), or that there was none.
QString seen_phones_tooltip(const std::vector<std::string>& phones);

}  // namespace plovarin
