#pragma once

// What the text fields of the upload form say, read from what the client sent: nothing of them
// is trusted but their form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovarin {

// Text fields we read are short; anything longer is junk and is cut here, not stored whole.
inline constexpr std::size_t MAX_FIELD_SIZE = 256;

// Adds a piece of a field's value to `value`, up to MAX_FIELD_SIZE.
void append_field(std::string& value, const char* data, std::size_t size);

// The phone's modification time in milliseconds since the epoch, kept only when plausible: a
// clock that is wrong or a value that is junk must not give a file a date it never had.
std::optional<std::chrono::system_clock::time_point> plausible_mtime(std::string_view text,
                                                                     std::chrono::system_clock::time_point now);

// A byte count (`offset`, `total`) in decimal digits, below 10^18; nothing for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text);

// Upload ids come from the client (16 to 64 of A-Z a-z 0-9 - _): only their form is trusted, and
// they never name a file.
bool valid_upload_id(std::string_view id);

}  // namespace plovarin
