#include "core/size_text.h"

#include <cmath>
#include <iterator>

namespace plovarin {

namespace {

// U+202F, the French separator of thousands.
constexpr const char* THOUSANDS_SEPARATOR = "\u202F";

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out += digits.substr(0, first);
    for (std::size_t i = first; i < digits.size(); i += 3) {
        out += THOUSANDS_SEPARATOR;
        out += digits.substr(i, 3);
    }
    return out;
}

}  // namespace

std::string french_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " o";
    static const char* const units[] = {"Ko", "Mo", "Go", "To"};
    double v = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (v >= 1024.0 && unit + 1 < std::size(units)) {
        v /= 1024.0;
        ++unit;
    }
    const std::string suffix = std::string(" ") + units[unit];
    if (v >= 100.0) return grouped(static_cast<std::uint64_t>(std::llround(v))) + suffix;
    // 99.96 rounds up to "100", as the page's number format does.
    const auto tenths = static_cast<std::uint64_t>(std::llround(v * 10.0));
    std::string text = grouped(tenths / 10);
    if (tenths % 10 != 0) text += "," + std::to_string(tenths % 10);
    return text + suffix;
}

}  // namespace plovarin
