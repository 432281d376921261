/*
 * Lists the machine's IPv4 addresses, one entry per address of an interface that is up, through
 * GetAdaptersAddresses on Windows and getifaddrs elsewhere. Each half has its own type_of() that
 * turns what the system says into an InterfaceType; what it can't place stays unknown, to be
 * judged later by name. Both listings answer a failed system call with an empty list rather than
 * an error, and neither marks the default route. Only the Windows half fills in the description.
 */
#include "core/network_interfaces.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <filesystem>

#include "core/paths.h"
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <system_error>
#include <filesystem>
#endif

#include <string>

namespace plovarin::platform {

#ifdef _WIN32

namespace {

// The adapter's names are UTF-16; one that isn't valid text still gives a readable name.
std::string utf8(const wchar_t* text) { return text ? path_to_utf8(std::filesystem::path(text)) : std::string(); }

InterfaceType type_of(IFTYPE type) {
    switch (type) {
        case IF_TYPE_ETHERNET_CSMACD:
            return InterfaceType::ethernet;
        case IF_TYPE_IEEE80211:
            return InterfaceType::wifi;
        case IF_TYPE_SOFTWARE_LOOPBACK:
            return InterfaceType::loopback;
        case IF_TYPE_TUNNEL:
        case IF_TYPE_PPP:
            return InterfaceType::tunnel;
        case IF_TYPE_PROP_VIRTUAL:
            return InterfaceType::virtual_adapter;
        default:
            return InterfaceType::unknown;
    }
}

}  // namespace

std::vector<InterfaceAddress> ipv4_interfaces() {
    std::vector<InterfaceAddress> list;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The room needed may grow between two calls (an adapter coming up): a few tries.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // Set so that the first pass runs. On overflow the call writes the room it needs into `size`,
    // and the next pass allocates that much; after four overflows the list stays empty.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        result = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (result != NO_ERROR) return list;
    // The adapters are chained inside `buffer`, so it must stay unchanged until the loop ends; the
    // entries copy the texts they keep.
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
             unicast = unicast->Next) {
            const SOCKADDR* sa = unicast->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text)) continue;
            InterfaceAddress entry;
            entry.name = utf8(adapter->FriendlyName);
            entry.description = utf8(adapter->Description);
            entry.type = type_of(adapter->IfType);
            entry.address = text;
            list.push_back(std::move(entry));
        }
    }
    return list;
}

#else  // POSIX

namespace {

// ARPHRD_ETHER, ARPHRD_LOOPBACK and ARPHRD_NONE (a TUN device, WireGuard) of <linux/if_arp.h>.
constexpr int LINK_ETHER = 1;
constexpr int LINK_LOOPBACK = 772;
constexpr int LINK_NONE = 65534;

// What /sys/class/net says of the interface: its link type, whether it is a wireless one, and
// whether a device stands behind it (bridges, veth pairs and TAP devices have none).
InterfaceType type_of(const std::string& name, unsigned flags) {
    // The flags come first because they need no file: a point-to-point link is a tunnel whatever
    // its link type says.
    if (flags & IFF_LOOPBACK) return InterfaceType::loopback;
    if (flags & IFF_POINTOPOINT) return InterfaceType::tunnel;
    // The name becomes one component of a path below, so one that would lead elsewhere is not
    // looked up.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return InterfaceType::unknown;
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
    std::error_code ec;
    int link = -1;
    if (std::ifstream in(sys / "type"); !(in >> link)) return InterfaceType::unknown;
    if (link == LINK_LOOPBACK) return InterfaceType::loopback;
    if (link == LINK_NONE) return InterfaceType::tunnel;
    if (link != LINK_ETHER) return InterfaceType::unknown;
    // Tested before `device`, so an interface with either wireless entry is wifi even if no device
    // is listed. With `ec`, a failed lookup reads as absent instead of throwing.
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
        // An interface may be listed without any address, so the pointer is tested before its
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
    // The names and addresses read above lived in this list; the entries hold their own copies.
    freeifaddrs(all);
    return list;
}

#endif

}  // namespace plovarin::platform
