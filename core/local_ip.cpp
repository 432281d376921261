/*
 * Picks the IPv4 address to put in the share link from the machine's interfaces.
 * list_local_addresses() collects them and marks the one the system routes from;
 * choose_local_address() then drops unusable ones, merges duplicates and weighs the default route
 * against physical interfaces with a private address. Whether an interface is virtual is judged
 * from its type first, then from its lower-cased name and description against two word lists. The
 * choice itself makes no system call, so it depends only on the list it is given.
 */
#include "core/local_ip.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/platform/network_interfaces.h"
#include "core/platform.h"

namespace plovarin {

namespace {

// Works on bytes: the cast to unsigned char is needed because tolower() is undefined for negative
// values, which accented UTF-8 letters give where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

// Words that only a VPN's or a virtual adapter's name or description contains, wherever they
// stand in it ("vEthernet (WSL)", "VirtualBox Host-Only Network", "TAP-Windows Adapter V9").
constexpr std::array<std::string_view, 18> VIRTUAL_WORDS{
    "vpn",       "virtual", "virtuel",     "vethernet", "hyper-v",   "virtualbox", "vmware",    "wsl",    "docker",
    "wireguard", "wintun",  "tap-windows", "openvpn",   "tailscale", "zerotier",   "host-only", "pseudo", "loopback"};

// Linux's names of tunnels, bridges and container links: only at the start, followed by a
// digit, a dash or nothing ("tun0", "wg0", "br-1f2e", "veth3a4b"), so that "tap" in the middle
// of a word is not taken for one.
constexpr std::array<std::string_view, 14> VIRTUAL_PREFIXES{"tun", "tap",  "wg",  "veth",  "virbr", "vboxnet", "vmnet",
                                                            "br-", "utun", "ppp", "lxcbr", "lxdbr", "podman",  "cni"};

// `name` must already be lower-cased, as the prefixes are.
bool has_virtual_prefix(const std::string& name) {
    for (std::string_view prefix : VIRTUAL_PREFIXES) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (prefix.back() == '-') return true;
        // What follows the prefix decides: "tun0" leaves "0" and matches, "tunnel" leaves "nel"
        // and goes on to the next prefix.
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        if (rest.empty() || rest[0] == '-' || rest[0] == '_' || std::isdigit(static_cast<unsigned char>(rest[0])) ||
            // veth names carry a random hexadecimal suffix
            (prefix == "veth" && std::isxdigit(static_cast<unsigned char>(rest[0]))))
            return true;
    }
    return false;
}

bool has_virtual_word(const std::string& text) {
    return std::any_of(VIRTUAL_WORDS.begin(), VIRTUAL_WORDS.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        unsigned part = 0;
        std::size_t digits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            part = part * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked at each digit, so `part` never exceeds 2559 and can't overflow; a fourth
            // digit is refused even in "0001".
            if (++digits > 3 || part > 255) return std::nullopt;
            ++i;
        }
        value = (value << 8) | part;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

bool physical_private(const InterfaceAddress& entry) {
    return !is_virtual_interface(entry) && is_private_ipv4(entry.address);
}

// "192.168.1.25 (« Wi-Fi »)"
std::string described(const InterfaceAddress& entry) {
    return entry.name.empty() ? entry.address : entry.address + " (« " + entry.name + " »)";
}

}  // namespace

bool is_virtual_interface(const InterfaceAddress& entry) {
    // Any other type, unknown included, leaves the decision to the name and description.
    if (entry.type == InterfaceType::tunnel || entry.type == InterfaceType::virtual_adapter) return true;
    const std::string name = lower(entry.name);
    return has_virtual_prefix(name) || has_virtual_word(name) || has_virtual_word(lower(entry.description));
}

bool is_private_ipv4(const std::string& address) {
    const auto ip = parse_ipv4(address);
    if (!ip) return false;
    // The middle test keeps 12 bits: 172.16 and 172.31 both give (172 << 4) | 1, while 172.32
    // gives (172 << 4) | 2.
    return (*ip >> 24) == 10 || (*ip >> 20) == ((172u << 4) | 1u) || (*ip >> 16) == ((192u << 8) | 168u);
}

bool is_usable_ipv4(const std::string& address) {
    const auto ip = parse_ipv4(address);
    if (!ip || *ip == 0) return false;
    return (*ip >> 24) != 127 && (*ip >> 16) != ((169u << 8) | 254u);
}

LocalAddressChoice choose_local_address(const std::vector<InterfaceAddress>& interfaces) {
    LocalAddressChoice choice;
    for (const InterfaceAddress& entry : interfaces) {
        if (entry.type == InterfaceType::loopback || !is_usable_ipv4(entry.address)) continue;
        // One line per address: an address listed twice (two routes) is offered once.
        const auto same = std::find_if(choice.offered.begin(), choice.offered.end(),
                                       [&](const InterfaceAddress& o) { return o.address == entry.address; });
        // The first listing keeps its name and type; only the default route mark is carried over
        // from a later one.
        if (same == choice.offered.end())
            choice.offered.push_back(entry);
        else
            same->default_route = same->default_route || entry.default_route;
    }
    const auto& offered = choice.offered;
    const auto default_route =
        std::find_if(offered.begin(), offered.end(), [](const InterfaceAddress& e) { return e.default_route; });
    const auto physical = std::find_if(offered.begin(), offered.end(), physical_private);

    // Points into choice.offered, which must not grow while it is in use: the insert below runs
    // only when nothing was chosen.
    const InterfaceAddress* chosen = nullptr;
    if (default_route != offered.end()) {
        chosen = &*default_route;
        // A virtual default route is still kept when no physical interface has a private address,
        // and no reason is written then.
        if (is_virtual_interface(*default_route) && physical != offered.end()) {
            chosen = &*physical;
            choice.reason = "Adresse locale " + described(*physical) + " : la route par défaut passe par " +
                            described(*default_route) +
                            ", un VPN ou une carte virtuelle que le téléphone ne pourrait pas joindre.";
        }
    } else if (physical != offered.end()) {
        chosen = &*physical;
        choice.reason = "Adresse locale " + described(*physical) +
                        " : aucune route par défaut (point d'accès sans Internet ou réseau isolé).";
    }
    if (chosen) {
        choice.address = chosen->address;
        choice.name = chosen->name;
    } else if (!choice.offered.empty()) {
        // Nothing was chosen, as when a tunnel's address is the only one and no default route
        // exists: the default is added so that the list contains it.
        InterfaceAddress self;
        self.address = choice.address;
        self.type = InterfaceType::loopback;
        choice.offered.insert(choice.offered.begin(), self);
    }
    return choice;
}

std::vector<InterfaceAddress> list_local_addresses() {
    std::vector<InterfaceAddress> list = platform::ipv4_interfaces();
    const std::optional<std::string> routed = platform::udp_local_address("8.8.8.8", 80);
    // No route found: no entry is marked, and choose_local_address() falls back on a physical
    // private address if there is one.
    if (!routed) return list;
    bool found = false;
    for (InterfaceAddress& entry : list) {
        if (entry.address == *routed) entry.default_route = found = true;
    }
    // The listing failed or missed it: the default route's address still counts.
    if (!found) {
        // With no name and an unknown type it doesn't count as virtual, so choose_local_address()
        // takes it if it is usable.
        InterfaceAddress entry;
        entry.address = *routed;
        entry.default_route = true;
        list.push_back(entry);
    }
    return list;
}

}  // namespace plovarin
