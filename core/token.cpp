#include "core/token.h"

#include <array>

#include "core/platform/random.h"

namespace plovarin {

std::string base64url_encode(const std::uint8_t* data, std::size_t size) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // 4/3 of the size, rounded up: 16 bytes give (64 + 2) / 3 = 22 characters, five groups of 4
    // plus 2 for the last byte.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (size - i == 1) {
        // The lone byte takes the top 8 of 24 bits, so two characters carry it; the low four bits
        // of the second are zero.
        const std::uint32_t v = data[i] << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
    } else if (size - i == 2) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::string make_token() {
    std::array<std::uint8_t, 16> bytes{};
    platform::secure_random(bytes.data(), bytes.size());
    return base64url_encode(bytes.data(), bytes.size());
}

bool token_equals(std::string_view presented, std::string_view token) {
    // Length is not secret (always 22); the content is compared without an early exit.
    if (presented.size() != token.size() || token.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
    return diff == 0;
}

}  // namespace plovarin
