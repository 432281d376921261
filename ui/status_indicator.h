#pragma once

#include "core/shared_state.h"

class QLabel;

namespace plovarin {

// A heartbeat younger than this (seconds) means the phone has the page open.
inline constexpr double HEARTBEAT_WINDOW_SECONDS = 5.0;
// Time between two looks at the status fields.
inline constexpr int STATUS_PERIOD_MS = 1000;

enum class StatusState { stopped, transfer, connected, waiting };

// The first state that holds, in this order: stopped, transfer, connected, waiting.
StatusState status_state(const StatusSnapshot& status, double now_seconds);

const char* status_colour(StatusState state);
const char* status_message(StatusState state);

// Shows `state` on the light and its text.
void show_status(QLabel* led, QLabel* text, StatusState state);

}  // namespace plovarin
