#include "server/http/byte_range.h"

#include <limits>

namespace plovarin {

namespace {

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decimal digits only; numbers past 2^64 saturate, which still compares the right way.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        n = n > (SATURATED - d) / 10 ? SATURATED : n * 10 + d;
    }
    out = n;
    return true;
}

bool unit_is_bytes(std::string_view unit) {
    if (unit.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        char c = unit[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "bytes"[i]) return false;
    }
    return true;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
    const ByteRange whole;
    const auto eq = header.find('=');
    if (eq == std::string_view::npos || !unit_is_bytes(trim(header.substr(0, eq)))) return whole;
    std::string_view set = header.substr(eq + 1);

    // Empty list elements are allowed by the grammar; any second real range means the whole file.
    std::string_view one_range;
    int count = 0;
    while (true) {
        const auto comma = set.find(',');
        const std::string_view item = trim(set.substr(0, comma));
        if (!item.empty()) {
            if (++count > 1) return whole;
            one_range = item;
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (count == 0) return whole;

    const auto dash = one_range.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view a = trim(one_range.substr(0, dash));
    const std::string_view b = trim(one_range.substr(dash + 1));

    ByteRange r;
    if (a.empty()) {
        // The last n bytes.
        std::uint64_t n = 0;
        if (!parse_number(b, n)) return whole;
        if (n == 0 || size == 0) return {ByteRange::UNSATISFIABLE};
        r.kind = ByteRange::PART;
        r.first = n >= size ? 0 : size - n;
        r.last = size - 1;
        return r;
    }
    std::uint64_t first = 0;
    if (!parse_number(a, first)) return whole;
    std::uint64_t last = SATURATED;
    if (!b.empty()) {
        if (!parse_number(b, last)) return whole;
        if (last < first) return whole;  // not a valid range: ignored
    }
    if (first >= size) return {ByteRange::UNSATISFIABLE};
    r.kind = ByteRange::PART;
    r.first = first;
    r.last = last >= size ? size - 1 : last;
    return r;
}

}  // namespace plovarin
