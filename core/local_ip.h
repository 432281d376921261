#pragma once

#include <string>
#include <vector>

namespace plovarin {

// What the system says an interface is. Hyper-V's, VirtualBox's and most VPNs' adapters call
// themselves Ethernet: their names tell them apart (is_virtual_interface).
enum class InterfaceType { unknown, ethernet, wifi, loopback, tunnel, virtual_adapter };

// One IPv4 address of an interface that is up.
struct InterfaceAddress {
    std::string name;  // as the user sees it: "Wi-Fi", "vEthernet (WSL)", "wlan0"
    InterfaceType type = InterfaceType::unknown;
    std::string address;         // dotted text
    bool default_route = false;  // the address the system sends from toward the Internet
    std::string description;     // the adapter's own name on Windows ("TAP-Windows Adapter V9"), else empty
};

// A VPN, tunnel or virtual adapter (TAP/TUN, WireGuard, Hyper-V, VirtualBox, VMware, WSL,
// Docker...): by its type where the system says, by its name or description otherwise.
bool is_virtual_interface(const InterfaceAddress& entry);

// 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(const std::string& address);

// Neither loopback (127/8) nor link-local (169.254/16), nor anything that isn't an IPv4 address.
bool is_usable_ipv4(const std::string& address);

struct LocalAddressChoice {
    std::string address = "127.0.0.1";  // the share link's default
    std::string name;                   // its interface, empty for 127.0.0.1
    // Why the default is not the default route's address, as a log line; empty when it is.
    std::string reason;
    // Every usable address the user may pick from, the default among them (first when it is
    // 127.0.0.1, which no interface lists).
    std::vector<InterfaceAddress> offered;
};

// The address a phone on the same network most likely reaches: the one on the default route,
// except when that is a VPN or a virtual adapter while a physical interface (Wi-Fi, Ethernet)
// has a private address, then the latter. With no default route at all (a phone's hotspot
// without Internet, an isolated LAN), a private address of a physical interface; "127.0.0.1"
// when there is none of these.
LocalAddressChoice choose_local_address(const std::vector<InterfaceAddress>& interfaces);

// This machine's interfaces that are up with an IPv4 address, the one on the default route
// marked (found by a UDP connect toward the Internet, which sends nothing).
std::vector<InterfaceAddress> list_local_addresses();

}  // namespace plovarin
