/*
 * Lists the IPv4 addresses of the interfaces that are up, one entry per address, and sorts each
 * interface into a type. ipv4_interfaces walks the list from getifaddrs and hands each name with
 * its flags to type_of, which settles on the flags alone where it can and otherwise reads sysfs.
 * An interface with two IPv4 addresses gives two entries of the same name.
 */
#include "core/platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <system_error>
#include <filesystem>
#include <string>

namespace plovarin::platform {

namespace {

// ARPHRD_ETHER, ARPHRD_LOOPBACK and ARPHRD_NONE (a TUN device, WireGuard) of <linux/if_arp.h>.
constexpr int LINK_ETHER = 1;
constexpr int LINK_LOOPBACK = 772;
constexpr int LINK_NONE = 65534;

// What /sys/class/net says of the interface: its link type, whether it is a wireless one, and
// whether a device stands behind it (bridges, veth pairs and TAP devices have none).
InterfaceType type_of(const std::string& name, unsigned flags) {
    if (flags & IFF_LOOPBACK) return InterfaceType::loopback;
    if (flags & IFF_POINTOPOINT) return InterfaceType::tunnel;
    // The name becomes a path component below, so an empty one, a dot name or one with a slash
    // would point at something other than an interface's own folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return InterfaceType::unknown;
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
    std::error_code ec;
    int link = -1;
    if (std::ifstream in(sys / "type"); !(in >> link)) return InterfaceType::unknown;
    if (link == LINK_LOOPBACK) return InterfaceType::loopback;
    if (link == LINK_NONE) return InterfaceType::tunnel;
    if (link != LINK_ETHER) return InterfaceType::unknown;
    // Wireless interfaces report the Ethernet link type too, so this test has to come before
    // ethernet is settled on.
    if (std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec))
        return InterfaceType::wifi;
    if (!std::filesystem::exists(sys / "device", ec)) return InterfaceType::virtual_adapter;
    return InterfaceType::ethernet;
}

}  // namespace

std::vector<InterfaceAddress> ipv4_interfaces() {
    std::vector<InterfaceAddress> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (const ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text))
            continue;
        InterfaceAddress entry;
        entry.name = ifa->ifa_name ? ifa->ifa_name : "";
        entry.type = type_of(entry.name, ifa->ifa_flags);
        entry.address = text;
        list.push_back(std::move(entry));
    }
    freeifaddrs(all);
    return list;
}

}  // namespace plovarin::platform
