#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovarin {

// The service that tells the program its public address: an HTTPS address answering a GET
// with the caller's address as plain text. Fixed when the program is built; tests point it at
// a server of their own and trust that server's certificate through `ca_file`.
struct PublicIpService {
    std::string url = default_public_ip_service();
    std::string ca_file;  // empty: the system's certificate store

    static std::string default_public_ip_service();
};

// What one lookup gave.
struct PublicIpAnswer {
    std::optional<std::string> address;  // set only for a 200 whose body is an IP address
    std::optional<std::string> error;    // set when the request failed; the transport's reason
};

// Blocking lookup: HTTPS with the certificate and host name checked, given up 5 seconds after
// it started, whatever stage it is at. A status other than 200 gives neither address nor error.
// The body, trimmed, must be an IPv4 address: it goes into the link that carries the access
// token, and the server listens on IPv4 only, so anything else (an IPv6 address included)
// counts as no answer.
PublicIpAnswer get_public_ip(const PublicIpService& service);

// Dotted-quad IPv4 (no leading zeros) or textual IPv6 (with "::" and a trailing IPv4 allowed).
bool is_ip_address(std::string_view text);
// Dotted-quad IPv4 alone.
bool is_ipv4_address(std::string_view text);

// The reason of a failed lookup (a libcurl code and its detail text) as the log shows it: the
// common causes (no name resolution, time-out, no connection, certificate) in French, with
// libcurl's own detail in brackets; other codes in libcurl's words alone.
std::string lookup_error_text(int code, const char* detail);

}  // namespace plovarin
