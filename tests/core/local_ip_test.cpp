/*
 * Checks how one IPv4 address is picked for a phone to reach this machine, and which others are
 * offered beside it. Made-up interface lists go through choose_local_address, and two further
 * tables pin down the judgements such a choice turns on: whether an interface is virtual, and
 * whether an address is private or usable. The last test takes the real interfaces of the machine
 * running it, so it can check only what holds on any network.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/local_ip.h"
#include "core/platform/network_interfaces.h"

namespace plovarin {
namespace {

using T = InterfaceType;

// Puts the default route before the description, so that Linux-like rows can leave both out and a
// row needing a description must state the route flag too.
InterfaceAddress entry(std::string name, T type, std::string address, bool default_route = false,
                       std::string description = "") {
    return {std::move(name), type, std::move(address), default_route, std::move(description)};
}

// Keeps the order of the list, so comparing the result with an expected list checks the order as
// well as the content.
std::vector<std::string> addresses(const std::vector<InterfaceAddress>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.address);
    return out;
}

// A reason is expected in two situations: a physical interface is preferred to the virtual one
// holding the default route, or a physical interface is chosen though there is no default route.
// Otherwise it stays empty, even when the choice falls on a VPN or on loopback.
TEST(LocalAddressChoice, FollowsTheDefaultRouteUnlessAPhoneCantReachIt) {
    // Only the middle of the sentence: each case puts the chosen address before it, and the
    // address and name of the interface passed over after it.
    const std::string VIRTUAL_REASON = " : la route par défaut passe par ";
    const std::string NO_ROUTE = " : aucune route par défaut (point d'accès sans Internet ou réseau isolé).";
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> interfaces;
        std::string address;
        std::string reason;  // empty: none; else the whole line
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"Wi-Fi and a VPN on the default route (Linux)",
         {entry("lo", T::loopback, "127.0.0.1"), entry("wlan0", T::wifi, "192.168.1.25"),
          entry("tun0", T::tunnel, "10.8.0.2", true)},
         "192.168.1.25",
         "Adresse locale 192.168.1.25 (« wlan0 »)" + VIRTUAL_REASON +
             "10.8.0.2 (« tun0 »), un VPN ou une carte virtuelle que le téléphone ne pourrait pas joindre.",
         {"192.168.1.25", "10.8.0.2"}},
        {"Wi-Fi and OpenVPN's TAP adapter, which calls itself Ethernet",
         {entry("Ethernet 2", T::ethernet, "10.8.0.6", true, "TAP-Windows Adapter V9"),
          entry("Wi-Fi", T::wifi, "192.168.0.12", false, "Intel(R) Wi-Fi 6 AX201 160MHz")},
         "192.168.0.12",
         "Adresse locale 192.168.0.12 (« Wi-Fi »)" + VIRTUAL_REASON +
             "10.8.0.6 (« Ethernet 2 »), un VPN ou une carte virtuelle que le téléphone ne pourrait pas joindre.",
         {"10.8.0.6", "192.168.0.12"}},
        {"Wi-Fi and WireGuard, an unknown type with a telling name",
         {entry("Wi-Fi", T::wifi, "172.20.10.3"), entry("ProtonVPN", T::unknown, "10.2.0.2", true)},
         "172.20.10.3",
         "Adresse locale 172.20.10.3 (« Wi-Fi »)" + VIRTUAL_REASON +
             "10.2.0.2 (« ProtonVPN »), un VPN ou une carte virtuelle que le téléphone ne pourrait pas joindre.",
         {"172.20.10.3", "10.2.0.2"}},
        {"Ethernet on the default route beside Hyper-V, WSL and VirtualBox",
         {entry("vEthernet (Default Switch)", T::ethernet, "172.29.16.1", false, "Hyper-V Virtual Ethernet Adapter"),
          entry("Ethernet", T::ethernet, "192.168.1.30", true, "Realtek PCIe GbE Family Controller"),
          entry("vEthernet (WSL)", T::ethernet, "172.24.80.1", false, "Hyper-V Virtual Ethernet Adapter #2"),
          entry("VirtualBox Host-Only Network", T::ethernet, "192.168.56.1", false,
                "VirtualBox Host-Only Ethernet Adapter")},
         "192.168.1.30",
         "",
         {"172.29.16.1", "192.168.1.30", "172.24.80.1", "192.168.56.1"}},
        {"Hyper-V's switch on the default route beside Ethernet",
         {entry("vEthernet (Default Switch)", T::ethernet, "172.29.16.1", true, "Hyper-V Virtual Ethernet Adapter"),
          entry("Ethernet", T::ethernet, "192.168.1.30")},
         "192.168.1.30",
         "Adresse locale 192.168.1.30 (« Ethernet »)" + VIRTUAL_REASON +
             "172.29.16.1 (« vEthernet (Default Switch) »), un VPN ou une carte virtuelle que le téléphone ne "
             "pourrait pas joindre.",
         {"172.29.16.1", "192.168.1.30"}},
        {"only a VPN", {entry("tun0", T::tunnel, "10.8.0.2", true)}, "10.8.0.2", "", {"10.8.0.2"}},
        {"a VPN and a physical interface with no private address",
         {entry("eth0", T::ethernet, "203.0.113.5"), entry("wg0", T::unknown, "10.9.0.1", true)},
         "10.9.0.1",
         "",
         {"203.0.113.5", "10.9.0.1"}},
        {"only loopback", {entry("lo", T::loopback, "127.0.0.1")}, "127.0.0.1", "", {}},
        {"nothing at all", {}, "127.0.0.1", "", {}},
        {"no default route: a phone's hotspot without Internet",
         {entry("docker0", T::virtual_adapter, "172.17.0.1"), entry("lo", T::loopback, "127.0.0.1"),
          entry("wlan0", T::wifi, "192.168.43.118")},
         "192.168.43.118",
         "Adresse locale 192.168.43.118 (« wlan0 »)" + NO_ROUTE,
         {"172.17.0.1", "192.168.43.118"}},
        {"no default route and only virtual adapters",
         {entry("docker0", T::virtual_adapter, "172.17.0.1")},
         "127.0.0.1",
         "",
         {"127.0.0.1", "172.17.0.1"}},
        {"link-local and loopback addresses are never offered",
         {entry("Ethernet", T::ethernet, "169.254.10.20"),
          entry("Loopback Pseudo-Interface 1", T::loopback, "127.0.0.1"), entry("Wi-Fi", T::wifi, "192.168.1.25", true),
          entry("odd", T::unknown, "127.0.1.1")},
         "192.168.1.25",
         "",
         {"192.168.1.25"}},
        {"an address listed twice is offered once",
         {entry("eth0", T::ethernet, "192.168.1.30"), entry("eth0", T::ethernet, "192.168.1.30", true)},
         "192.168.1.30",
         "",
         {"192.168.1.30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalAddressChoice choice = choose_local_address(c.interfaces);
        EXPECT_EQ(choice.address, c.address);
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_EQ(addresses(choice.offered), c.offered);
    }
}

// The system's type can settle that an interface is virtual, but an Ethernet or unknown type
// proves nothing, so the name and the description have to be looked at too.
TEST(LocalAddressChoice, TellsTunnelsAndVirtualAdaptersFromPhysicalInterfaces) {
    struct Case {
        // The address stays empty in every row, as the verdict must not depend on it.
        InterfaceAddress entry;
        bool is_virtual;
    };
    // A short prefix must not match on its own: tap1 is virtual while tapis is not. The
    // description can decide where the name says nothing: "Ethernet 2" is virtual because of its
    // TAP-Windows adapter, whereas "Ethernet" with a Realtek controller is physical.
    const Case cases[] = {
        // The system's type says it.
        {entry("anything", T::tunnel, ""), true},
        {entry("anything", T::virtual_adapter, ""), true},
        // Linux's names.
        {entry("tun0", T::unknown, ""), true},
        {entry("tap1", T::ethernet, ""), true},
        {entry("wg0", T::unknown, ""), true},
        {entry("veth3a4b5c", T::ethernet, ""), true},
        {entry("docker0", T::ethernet, ""), true},
        {entry("br-5f3e2a1b9c0d", T::ethernet, ""), true},
        {entry("virbr0", T::ethernet, ""), true},
        {entry("vboxnet0", T::ethernet, ""), true},
        {entry("vmnet8", T::ethernet, ""), true},
        {entry("tailscale0", T::unknown, ""), true},
        {entry("eth0", T::ethernet, ""), false},
        {entry("enp3s0", T::ethernet, ""), false},
        {entry("wlan0", T::wifi, ""), false},
        {entry("wlp2s0", T::wifi, ""), false},
        // A short word at the start of a name that is not one.
        {entry("tapis", T::ethernet, ""), false},
        {entry("tunnelier", T::ethernet, ""), false},
        // Windows' names and descriptions.
        {entry("vEthernet (WSL)", T::ethernet, ""), true},
        {entry("vEthernet (Default Switch)", T::ethernet, ""), true},
        {entry("VirtualBox Host-Only Network", T::ethernet, ""), true},
        {entry("VMware Network Adapter VMnet1", T::ethernet, ""), true},
        {entry("Ethernet 2", T::ethernet, "", false, "TAP-Windows Adapter V9"), true},
        {entry("Ethernet 3", T::ethernet, "", false, "Fortinet SSL VPN Virtual Ethernet Adapter"), true},
        {entry("Connexion réseau", T::ethernet, "", false, "Carte Ethernet virtuelle Hyper-V"), true},
        {entry("Ethernet", T::ethernet, "", false, "Intel(R) Ethernet Connection (7) I219-V"), false},
        {entry("Wi-Fi", T::wifi, "", false, "Intel(R) Wi-Fi 6 AX201 160MHz"), false},
        {entry("Ethernet", T::ethernet, "", false, "Realtek PCIe GbE Family Controller"), false},
        {entry("Connexion au réseau local", T::ethernet, "", false, "Adaptateur réseau Realtek"), false},
    };
    for (const Case& c : cases) {
        // Names such as "Ethernet" come back in several rows, so the description is needed to tell
        // which one failed.
        SCOPED_TRACE(c.entry.name + " / " + c.entry.description);
        EXPECT_EQ(is_virtual_interface(c.entry), c.is_virtual);
    }
}

TEST(LocalAddressChoice, PrivateAndUsableAddresses) {
    struct Case {
        const char* address;
        bool is_private;
        bool usable;
    };
    const Case cases[] = {
        {"10.0.0.1", true, true},        {"10.255.255.254", true, true},
        {"172.16.0.1", true, true},      {"172.31.255.1", true, true},
        {"172.15.0.1", false, true},     {"172.32.0.1", false, true},
        {"192.168.0.1", true, true},     {"192.169.0.1", false, true},
        {"203.0.113.5", false, true},    {"127.0.0.1", false, false},
        {"127.5.0.1", false, false},     {"169.254.1.1", false, false},
        {"0.0.0.0", false, false},       {"", false, false},
        {"192.168.1", false, false},     {"192.168.1.256", false, false},
        {"192.168.1.1.1", false, false}, {"192.168.01111.1", false, false},
        {"fe80::1", false, false},       {"10.0.0.1 ", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_private_ipv4(c.address), c.is_private);
        EXPECT_EQ(is_usable_ipv4(c.address), c.usable);
    }
}

// The system's own listing, for real: something is up on any machine (loopback at least, on
// Linux), and the listing with the default route marked gives a choice whatever this machine's
// networks are.
TEST(LocalAddressListing, ListsThisMachinesInterfaces) {
    const std::vector<InterfaceAddress> list = platform::ipv4_interfaces();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(list.empty());
#ifndef _WIN32
    const auto loopback =
        std::find_if(list.begin(), list.end(), [](const InterfaceAddress& e) { return e.address == "127.0.0.1"; });
    // Has to stop the test when nothing was found, because the next lines dereference the
    // iterator.
    ASSERT_NE(loopback, list.end());
    EXPECT_EQ(loopback->type, T::loopback);
    EXPECT_EQ(loopback->name, "lo");
#endif
    for (const InterfaceAddress& e : list) {
        SCOPED_TRACE(e.name);
        // The platform listing leaves the default route unmarked; the marks are looked for in
        // list_local_addresses further down.
        EXPECT_FALSE(e.default_route);
        // Three dots are the shape of a dotted IPv4 address, and an IPv6 one such as fe80::1 would
        // fail here.
        EXPECT_EQ(std::count(e.address.begin(), e.address.end(), '.'), 3);
    }

    const std::vector<InterfaceAddress> marked = list_local_addresses();
    // At most one rather than exactly one, since a machine without a network has no default route
    // to mark.
    EXPECT_LE(std::count_if(marked.begin(), marked.end(), [](const InterfaceAddress& e) { return e.default_route; }),
              1);
    const LocalAddressChoice choice = choose_local_address(marked);
    EXPECT_FALSE(choice.address.empty());
    const auto offered = addresses(choice.offered);
    // Loopback needs its own exception: with no other interface up it is chosen while the offered
    // list stays empty, as in the "only loopback" case above. Any other choice has to be among the
    // offered addresses.
    EXPECT_TRUE(choice.address == "127.0.0.1" ||
                std::find(offered.begin(), offered.end(), choice.address) != offered.end());
}

}  // namespace
}  // namespace plovarin
