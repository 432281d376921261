#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plovarin {

// `text` without leading and trailing white space.
std::string trim_whitespace(std::string_view text);

// The address the phone opens: "http://{address}:{port}/?token={token}". The address is the
// public one, trimmed, when anything is left of it, else the local one; a typed address is
// taken as it is (a domain name, or even one carrying a port).
std::string share_url(std::string_view public_address, std::string_view local_ip, std::uint16_t port,
                      std::string_view token);

}  // namespace plovarin
