#include "share/public_ip.h"

#include <cctype>
#include <mutex>

#include <curl/curl.h>

#include "share/share_url.h"

namespace plovarin {

namespace {

// An address is a few dozen bytes; a longer answer is not one, and is not read further.
constexpr std::size_t MAX_ANSWER = 1024;
// From the start of the lookup to giving up, whatever holds it: connecting, the TLS handshake,
// or a service that takes the request and never answers.
constexpr long LOOKUP_TIMEOUT_MS = 5000;

struct Body {
    std::string text;
    bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (body->text.size() + n > MAX_ANSWER) {
        body->too_long = true;
        return 0;  // stops the transfer
    }
    body->text.append(data, n);
    return n;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            if (digits > 0 && value == 0) return false;  // leading zero
            value = value * 10 + (text[i] - '0');
            if (++digits > 3 || value > 255) return false;
            ++i;
        }
        if (digits == 0) return false;
        ++parts;
        if (i == text.size()) return parts == 4;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
}

// Counts the 16-bit groups of one side of "::"; -1 when malformed. A trailing dotted IPv4
// counts as two groups and is allowed only where `ipv4_allowed`.
int ipv6_groups(std::string_view side, bool ipv4_allowed) {
    if (side.empty()) return 0;
    int groups = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = side.find(':', start);
        const std::string_view group = side.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (colon == std::string_view::npos && ipv4_allowed && group.find('.') != std::string_view::npos)
            return is_ipv4(group) ? groups + 2 : -1;
        if (group.empty() || group.size() > 4) return -1;
        for (char c : group)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
        ++groups;
        if (colon == std::string_view::npos) return groups;
        start = colon + 1;
    }
}

bool is_ipv6(std::string_view text) {
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) return ipv6_groups(text, true) == 8;
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    const int left = ipv6_groups(text.substr(0, gap), false);
    const int right = ipv6_groups(text.substr(gap + 2), true);
    return left >= 0 && right >= 0 && left + right <= 7;
}

}  // namespace

std::string PublicIpService::default_public_ip_service() { return PLOVARIN_PUBLIC_IP_SERVICE; }

bool is_ip_address(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

bool is_ipv4_address(std::string_view text) { return is_ipv4(text); }

std::string lookup_error_text(int code, const char* detail) {
    // The log speaks French: the usual causes are said in French, followed by libcurl's own
    // words (the name, the address, the time waited) for whoever needs the detail.
    const char* french = nullptr;
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            french = "nom du serveur introuvable (pas de connexion à Internet ?)";
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            french = "nom du proxy introuvable";
            break;
        case CURLE_COULDNT_CONNECT:
            french = "connexion au serveur impossible";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            french = "délai d'attente dépassé";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            french = "certificat du serveur refusé";
            break;
        case CURLE_SSL_CONNECT_ERROR:
            french = "échec de la connexion sécurisée";
            break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            french = "connexion interrompue";
            break;
        default:
            break;
    }
    const std::string own =
        detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(static_cast<CURLcode>(code)));
    return french ? std::string(french) + " (" + own + ")" : own;
}

PublicIpAnswer get_public_ip(const PublicIpService& service) {
    init_curl_once();
    PublicIpAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) {
        answer.error = "initialisation de libcurl impossible";
        return answer;
    }
    Body body;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, service.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!service.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, service.ca_file.c_str());
    // One limit for the whole lookup (the connect limit alone would otherwise be libcurl's own
    // 300 s): an address that comes after 5 s is no use to a user waiting at the window.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, LOOKUP_TIMEOUT_MS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, LOOKUP_TIMEOUT_MS);
    // Lookups run on threads of their own: no signals for time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    if (code != CURLE_OK) {
        if (body.too_long) return answer;  // a long answer is no address, not a failure to reach
        answer.error = lookup_error_text(code, error_text);
        return answer;
    }
    if (status != 200) return answer;
    std::string address = trim_whitespace(body.text);
    // An IPv6 address would give "http://2001:db8::1:5000/", where the port can't be told
    // from the address, for a server that can't be reached over IPv6 anyway.
    if (is_ipv4_address(address)) answer.address = std::move(address);
    return answer;
}

}  // namespace plovarin
