/*
 * Turns the text fields of an upload form into checked values, keeping no state between calls. A
 * value that arrives in pieces is gathered by append_field first; the other functions then judge
 * the whole text and answer false or nullopt when it doesn't fit.
 */
#include "server/upload/form_fields.h"

#include <algorithm>

namespace plovarin {

namespace {

// Earliest modification time taken from the phone: 1990-01-01 00:00:00 UTC, in milliseconds.
constexpr std::int64_t EARLIEST_MTIME_MS = 631152000000;

}  // namespace

bool valid_upload_id(std::string_view id) {
    if (id.size() < 16 || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::chrono::system_clock::time_point> plausible_mtime(std::string_view text,
                                                                     std::chrono::system_clock::time_point now) {
    // Without a dot, find gives npos and substr keeps the whole text.
    const auto dot = text.find('.');  // fractions of a millisecond are dropped
    const std::string_view digits = text.substr(0, dot);
    // Fifteen digits stay below 10^15, so the sum can't overflow. A sign is refused below as a
    // non-digit.
    if (digits.empty() || digits.size() > 15) return std::nullopt;
    std::int64_t ms = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    // Compared in milliseconds first: a far-future value in the clock's own unit (nanoseconds
    // here) would overflow.
    const auto latest =
        std::chrono::duration_cast<std::chrono::milliseconds>((now + std::chrono::hours(24)).time_since_epoch());
    // Both bounds are accepted; the day of margin tolerates a phone clock running ahead.
    if (ms < EARLIEST_MTIME_MS || ms > latest.count()) return std::nullopt;
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms))};
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;  // below 10^18: no overflow
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

void append_field(std::string& value, const char* data, std::size_t size) {
    // Also keeps the subtraction below from wrapping around.
    if (value.size() >= MAX_FIELD_SIZE) return;
    // With 250 bytes held, a piece of 10 adds 6. An id or count cut at 256 still exceeds its own
    // limit (64 or 18), so it is refused, not shortened.
    value.append(data, std::min(size, MAX_FIELD_SIZE - value.size()));
}

}  // namespace plovarin
