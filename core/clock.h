#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace plovarin {

// Time source of the program. Tests hand their own clock to whatever reads the time
// (time stamps of received files, heartbeat age, status ticks).
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
const Clock& system_clock();

// Seconds since the Unix epoch, with fractions.
double epoch_seconds(std::chrono::system_clock::time_point t);

// Local time of `t` formatted with strftime's `format` ("%H:%M:%S", "%Y%m%d_%H%M%S", ...).
std::string format_local_time(std::chrono::system_clock::time_point t, const char* format);

}  // namespace plovarin
