#pragma once

#include <string>

namespace plovarin {

// This machine's IPv4 address on its default route, found by a UDP connect (nothing is sent),
// or "127.0.0.1" on any failure.
std::string get_local_ip();

}  // namespace plovarin
