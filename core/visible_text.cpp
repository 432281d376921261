#include "core/visible_text.h"

namespace plovarin {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Bounds of the second byte after `lead`, and the sequence's length; 0 for a byte that starts
// no well-formed sequence of two bytes or more.
std::size_t lead_length(unsigned char lead, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) lo = 0xA0;  // below: overlong
        if (lead == 0xED) hi = 0x9F;  // above: a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lo = 0x90;  // below: overlong
        if (lead == 0xF4) hi = 0x8F;  // above: past U+10FFFF
        return 4;
    }
    return 0;
}

// How many bytes from `i` on start a well-formed sequence without completing one (at least
// one): they become a single U+FFFD.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
    unsigned char lo = 0, hi = 0;
    const std::size_t len = lead_length(static_cast<unsigned char>(s[i]), lo, hi);
    std::size_t n = 1;
    while (len != 0 && n < len && i + n < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + n]);
        if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
        ++n;
    }
    return n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// Characters that move the text (to a new line, back to the line's start, into another
// direction) or drive a terminal instead of showing.
bool acts_instead_of_showing(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
    unsigned char lo = 0, hi = 0;
    const std::size_t len = lead_length(static_cast<unsigned char>(text[i]), lo, hi);
    return len != 0 && ill_formed_length(text, i) == len ? len : 0;
}

std::string visible_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            out += REPLACEMENT;
            i += ill_formed_length(text, i);
            continue;
        }
        if (acts_instead_of_showing(decode(text, i, len)))
            out += REPLACEMENT;
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

}  // namespace plovarin
