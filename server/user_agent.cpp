#include "server/user_agent.h"

#include <array>
#include <cctype>
#include <utility>

namespace plovarin {

namespace {

bool has(std::string_view ua, std::string_view part) { return ua.find(part) != std::string_view::npos; }

// The version number right after `marker` ("Android ", "OS "): its first one or two parts,
// with `separator` between them ('.' or '_'), a part of 0 after the first left out. Empty when
// no digit follows.
std::string version_after(std::string_view ua, std::string_view marker, char separator) {
    const std::size_t at = ua.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = ua.substr(at + marker.size());
    auto digits = [&rest] {
        std::size_t n = 0;
        while (n < rest.size() && n < 4 && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
        std::string part(rest.substr(0, n));
        rest.remove_prefix(n);
        return part;
    };
    std::string major = digits();
    if (major.empty()) return {};
    if (rest.size() > 1 && rest.front() == separator) {
        rest.remove_prefix(1);
        const std::string minor = digits();
        if (!minor.empty() && minor != "0") major += "." + minor;
    }
    return major;
}

std::string system_of(std::string_view ua) {
    if (has(ua, "Android")) {
        // Chrome and the browsers built on it have said "Android 10; K" whatever the phone runs
        // since 2023: that number tells nothing.
        if (has(ua, "Android 10; K)")) return "Android";
        const std::string v = version_after(ua, "Android ", '.');
        return v.empty() ? "Android" : "Android " + v;
    }
    if (has(ua, "iPhone") || has(ua, "iPad") || has(ua, "iPod")) {
        const std::string v = version_after(ua, " OS ", '_');
        return v.empty() ? "iOS" : "iOS " + v;
    }
    if (has(ua, "Windows")) return "Windows";
    if (has(ua, "CrOS")) return "ChromeOS";
    if (has(ua, "Macintosh") || has(ua, "Mac OS X")) return "macOS";
    if (has(ua, "Linux")) return "Linux";
    return {};
}

std::string browser_of(std::string_view ua) {
    // Most browsers also name the one they are built on ("Chrome/", "Safari/"): the first
    // mark found wins, the more particular ones first.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> marks{{
        {"SamsungBrowser/", "Samsung Internet"},
        {"EdgA/", "Edge"},
        {"EdgiOS/", "Edge"},
        {"Edg/", "Edge"},
        {"OPR/", "Opera"},
        {"OPT/", "Opera"},
        {"Opera", "Opera"},
        {"YaBrowser/", "Yandex"},
        {"MiuiBrowser/", "Mi Browser"},
        {"HuaweiBrowser/", "Huawei Browser"},
        {"UCBrowser/", "UC Browser"},
        {"DuckDuckGo/", "DuckDuckGo"},
        {"Firefox/", "Firefox"},
        {"FxiOS/", "Firefox"},
        {"CriOS/", "Chrome"},
        // An app showing the page in its own view (a QR scanner's), not a browser.
        {"; wv)", "WebView"},
        {"Chrome/", "Chrome"},
        {"Chromium/", "Chrome"},
    }};
    for (const auto& [mark, name] : marks)
        if (has(ua, mark)) return std::string(name);
    if (has(ua, "Safari/") && has(ua, "Version/")) return "Safari";
    return {};
}

}  // namespace

std::string user_agent_summary(std::string_view user_agent) {
    const std::string system = system_of(user_agent);
    const std::string browser = browser_of(user_agent);
    if (system.empty() && browser.empty()) return "navigateur inconnu";
    if (system.empty()) return browser;
    if (browser.empty()) return system;
    return system + " · " + browser;
}

}  // namespace plovarin
