#pragma once

#include <vector>

#include "core/local_ip.h"

namespace plovarin::platform {

// The IPv4 addresses of the interfaces that are up, in the system's order, with each
// interface's name and type as the system tells them (default_route left false). Loopback and
// link-local addresses are listed too: the caller sorts them out. Empty on any failure.
// getifaddrs and /sys/class/net on Linux, GetAdaptersAddresses on Windows.
std::vector<InterfaceAddress> ipv4_interfaces();

}  // namespace plovarin::platform
