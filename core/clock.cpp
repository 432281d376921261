/*
 * Gives the real clock as one shared object, built on first use, and turns time points into
 * numbers or local text.
 */
#include "core/clock.h"

#include "core/platform/process.h"

namespace plovarin {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string format_local_time(std::chrono::system_clock::time_point t, const char* format) {
    const std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(t));
    char buf[64];
    // strftime returns 0 when the text and its terminator don't fit in 64 bytes: the result is
    // then empty.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace plovarin
