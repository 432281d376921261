/*
 * Uses short-lived sockets to learn the local address of a route and whether a TCP port can be
 * listened on. Each function opens its own socket and closes it before returning, so no state
 * passes between calls.
 */
#include "core/platform/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plovarin::platform {

std::optional<std::string> udp_local_address(const char* ipv4, std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Connecting a datagram socket only fixes its peer and makes the kernel pick a route, and with
    // it the source address that getsockname reads back.
    if (inet_pton(AF_INET, ipv4, &to.sin_addr) == 1 && connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
            inet_ntop(AF_INET, &self.sin_addr, text, sizeof text))
            result = text;
    }
    ::close(s);
    return result;
}

ListenTrial try_tcp_listen(const std::string& ipv4, std::uint16_t port) {
    ListenTrial trial;
    int err = 0;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        err = errno;
    } else {
        // As the server does: a connection of an earlier run still closing down doesn't hold
        // the port.
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // Text that isn't a dotted IPv4 address leaves errno unset, so EINVAL is given by hand.
        // The error is saved before close, which could overwrite errno.
        if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
            err = EINVAL;
        else if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 1) != 0)
            err = errno;
        ::close(s);
    }
    trial.listened = err == 0;
    trial.address_in_use = err == EADDRINUSE;
    if (err != 0) trial.error = std::generic_category().message(err);
    return trial;
}

}  // namespace plovarin::platform
