/*
 * Lists the IPv4 addresses of the adapters that are up, one entry per unicast address.
 * GetAdaptersAddresses fills one buffer with linked adapter records, each with its own list of
 * addresses; ipv4_interfaces walks both lists, while type_of maps the adapter's type and utf8
 * converts its names. The records point into that buffer, so it has to stay alive and unchanged
 * during the walk.
 */
#include "core/platform/network_interfaces.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <filesystem>

#include "core/paths.h"
#include <string>

namespace plovarin::platform {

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
    // Starts as the overflow code so that the loop runs at least once.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // On overflow the call writes the room it needs into size, so the next turn allocates that
        // much: if 16384 bytes fall short and 20000 are needed, the second try has 20000.
        buffer.assign(size, 0);
        result = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    // Four overflows in a row end here, and so does a system without any address, which the call
    // reports as an error code.
    if (result != NO_ERROR) return list;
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

}  // namespace plovarin::platform
