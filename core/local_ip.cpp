/*
 * Wraps the platform's UDP route lookup, turning an empty result into loopback.
 */
#include "core/local_ip.h"

#include "core/platform.h"

namespace plovarin {

std::string get_local_ip() {
    return platform::udp_local_address("8.8.8.8", 80).value_or("127.0.0.1");
}

}  // namespace plovarin
