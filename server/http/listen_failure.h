#pragma once

#include <cstdint>
#include <string>

namespace plovarin {

// Said when another program holds the port the server asked for.
inline constexpr const char* PORT_TAKEN_REASON = "port déjà utilisé";

// Why the server could not listen on `ipv4`:`port`, for the log: PORT_TAKEN_REASON only when
// another socket really holds that port, otherwise the system's reason. `err` is errno as
// libmicrohttpd left it, which it doesn't always set (on Windows it never does): a socket of our
// own, tried on the same address and port, then tells.
std::string listen_failure_reason(int err, const std::string& ipv4, std::uint16_t port);

}  // namespace plovarin
