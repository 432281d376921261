#pragma once

// The program's own sockets: the local address a route takes, a trial listen.

#include <cstdint>
#include <optional>
#include <string>

namespace plovarin::platform {

// Connects an IPv4 UDP socket to `ipv4`:`port` (which sends nothing) and returns the local
// address the system chose for it, as dotted text; nothing on any failure.
std::optional<std::string> udp_local_address(const char* ipv4, std::uint16_t port);

// What a TCP socket of the program's own met when it tried, just now, to listen on
// `ipv4`:`port` with the server's own options (the address reused on Linux, so a connection
// closing down doesn't count; taken exclusively on Windows). The socket is closed at once.
// Tells why the server could not listen when its library doesn't say.
struct ListenTrial {
    bool listened = false;
    bool address_in_use = false;  // another socket holds this address and port
    std::string error;            // the system's text when it could not listen
};
ListenTrial try_tcp_listen(const std::string& ipv4, std::uint16_t port);

}  // namespace plovarin::platform
