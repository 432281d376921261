/*
 * Turns eight bytes from secure_random into sixteen lowercase hex digits, high half first, so 0x3f
 * becomes "3f".
 */
#include "core/platform/random.h"

namespace plovarin::platform {

std::string random_suffix() {
    std::uint8_t bytes[8];
    secure_random(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace plovarin::platform
