#include "server/http/listen_failure.h"

#include <cerrno>
#include <system_error>

#include "core/platform/network.h"

namespace plovarin {

std::string listen_failure_reason(int err, const std::string& ipv4, std::uint16_t port) {
    if (err == EADDRINUSE) return PORT_TAKEN_REASON;
    const platform::ListenTrial trial = platform::try_tcp_listen(ipv4, port);
    if (trial.address_in_use) return PORT_TAKEN_REASON;
    if (err != 0) return std::generic_category().message(err);
    if (!trial.listened) return trial.error;
    // Our own socket listens where the server's could not: nothing tells what went wrong.
    return "cause inconnue";
}

}  // namespace plovarin
