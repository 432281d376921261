/*
 * Joins an address, port and token into a link, using the same trimming that cleans a looked-up
 * address.
 */
#include "share/share_url.h"

namespace plovarin {

std::string trim_whitespace(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(SPACE);
    // Past this check a non-blank character exists, so the backward search below can't fail.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(SPACE);
    // Both ends are inclusive: " ab " gives 1 and 2, so length 2.
    return std::string(text.substr(first, last - first + 1));
}

std::string share_url(std::string_view public_address, std::string_view local_ip, std::uint16_t port,
                      std::string_view token) {
    std::string address = trim_whitespace(public_address);
    // Tested after trimming, so blanks alone also fall back.
    if (address.empty()) address = std::string(local_ip);
    return "http://" + address + ":" + std::to_string(port) + "/?token=" + std::string(token);
}

}  // namespace plovarin
