#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <curl/curl.h>

#include "share/public_ip.h"
#include "share/qr_symbol.h"
#include "share/share_url.h"
#ifndef _WIN32
#include "support/https_stub.h"
#endif

namespace plovarin {
namespace {

const std::string TOKEN = "AbCdEfGhIjKlMnOpQrSt-_";

TEST(ShareUrl, PublicAddressTrimmedOrTheLocalOne) {
    struct Case {
        const char* public_address;
        const char* address_in_url;
    };
    const Case cases[] = {
        {"", "192.168.1.25"},
        {"  203.0.113.7  ", "203.0.113.7"},
        {" \t ", "192.168.1.25"},
        {"mon-pc.example.org", "mon-pc.example.org"},
        {"203.0.113.7:8080", "203.0.113.7:8080"},  // kept as typed, even if the phone can't open it
        {"http://exemple.fr", "http://exemple.fr"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(share_url(c.public_address, "192.168.1.25", 5000, TOKEN),
                  std::string("http://") + c.address_in_url + ":5000/?token=" + TOKEN)
            << "'" << c.public_address << "'";
    }
}

TEST(QrSymbol, SmallestVersionForTheLength) {
    // Byte-mode capacities at level L (ISO/IEC 18004, table 7): version 1 holds 17 bytes,
    // 2 holds 32, 3 holds 53, 4 holds 78, 40 holds 2953.
    struct Case {
        std::size_t length;
        int version;
    };
    for (const Case c : {Case{1, 1}, Case{17, 1}, Case{18, 2}, Case{32, 2}, Case{33, 3}, Case{53, 3}, Case{54, 4},
                         Case{78, 4}, Case{79, 5}, Case{2953, 40}}) {
        const QrSymbol symbol = encode_qr(std::string(c.length, 'a'));
        EXPECT_EQ(symbol.version, c.version) << c.length << " bytes";
        EXPECT_EQ(symbol.size, 17 + 4 * c.version);
        EXPECT_EQ(symbol.dark.size(), static_cast<std::size_t>(symbol.size * symbol.size));
    }
    // One byte too many: the reason is the user's, in French, with the sizes in bytes.
    try {
        encode_qr(std::string(2954, 'a'));
        ADD_FAILURE() << "no version holds 2954 bytes";
    } catch (const QrTooLong& e) {
        EXPECT_EQ(e.bytes, 2954u);
        EXPECT_STREQ(e.what(), "l'adresse est trop longue pour un QR code (2954 octets, au plus 2953)");
    }
}

TEST(PublicIp, OnlyIpAddressesCount) {
    for (const char* yes : {"203.0.113.7", "0.0.0.0", "255.255.255.255", "2001:db8::7", "::", "::1", "fe80::1:2",
                            "2001:0db8:0000:0000:0000:ff00:0042:8329", "::ffff:192.0.2.1", "1:2:3:4:5:6:7::"}) {
        EXPECT_TRUE(is_ip_address(yes)) << yes;
    }
    for (const char* no : {"", " 1.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4:5000", "1..2.3",
                           "exemple.fr", "<html>", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "2001:db8::g",
                           "fe80::1%eth0", "1.2.3.4\n", "::1.2.3", "1:2:3:4:5:6:7:8::", "1.2.3.4::"}) {
        EXPECT_FALSE(is_ip_address(no)) << no;
    }
}

// The lookup's usual failures are told in French, libcurl's own detail in brackets.
TEST(PublicIp, CommonLookupFailuresInFrench) {
    struct Case {
        CURLcode code;
        const char* detail;
        std::string text;
    };
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: api.exemple.fr",
         "nom du serveur introuvable (pas de connexion à Internet ?) (Could not resolve host: api.exemple.fr)"},
        {CURLE_OPERATION_TIMEDOUT, "",
         "délai d'attente dépassé (" + std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ")"},
        {CURLE_COULDNT_CONNECT, "Failed to connect", "connexion au serveur impossible (Failed to connect)"},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL: no alternative certificate subject name matches",
         "certificat du serveur refusé (SSL: no alternative certificate subject name matches)"},
        {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"http\" not supported", "Protocol \"http\" not supported"},
    };
    for (const Case& c : cases) EXPECT_EQ(lookup_error_text(c.code, c.detail), c.text);
}

#ifndef _WIN32
// One real lookup per case against a local HTTPS server (a python child process, so only
// where the tests run natively).
TEST(PublicIp, LookupAgainstALocalHttpsServer) {
    test::HttpsStub stub;
    struct Case {
        const char* name;
        std::string url;
        std::string ca;
        const char* address;     // expected, or nullptr
        const char* error_part;  // expected in the error, or nullptr for no error
    };
    const Case cases[] = {
        {"address", stub.url("/address"), stub.trusted_ca(), "203.0.113.7", nullptr},
        // The server listens on IPv4 alone, and "http://2001:db8::7:5000/" would not even
        // tell the port from the address.
        {"IPv6", stub.url("/ipv6"), stub.trusted_ca(), nullptr, nullptr},
        {"spaces only", stub.url("/spaces"), stub.trusted_ca(), nullptr, nullptr},
        {"not an address", stub.url("/text"), stub.trusted_ca(), nullptr, nullptr},
        {"endless answer", stub.url("/long"), stub.trusted_ca(), nullptr, nullptr},
        {"503", stub.url("/unavailable"), stub.trusted_ca(), nullptr, nullptr},
        {"untrusted certificate", stub.url("/address"), stub.untrusted_ca(), nullptr, "certificat du serveur refusé ("},
        {"certificate of another host", stub.url("/address", "localhost"), stub.trusted_ca(), nullptr, "localhost"},
        {"stalled", stub.url("/stall"), stub.trusted_ca(), nullptr, "délai d'attente dépassé (Operation timed out"},
        {"nothing listening", "https://127.0.0.1:1/", stub.trusted_ca(), nullptr, "connexion au serveur impossible ("},
        {"plain http refused", "http://127.0.0.1:1/", stub.trusted_ca(), nullptr, "http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PublicIpAnswer answer = get_public_ip({c.url, c.ca});
        if (c.address) {
            EXPECT_EQ(answer.address.value_or("<none>"), c.address);
        } else {
            EXPECT_FALSE(answer.address.has_value()) << *answer.address;
        }
        if (c.error_part) {
            ASSERT_TRUE(answer.error.has_value());
            EXPECT_NE(answer.error->find(c.error_part), std::string::npos) << *answer.error;
        } else {
            EXPECT_FALSE(answer.error.has_value()) << *answer.error;
        }
    }
}

// A service that takes the request and never answers: the lookup gives up 5 s after it
// started. The bounds tell a 5 s limit from none, a shorter one or a 10 s one, however busy the
// machine; they measure no speed.
TEST(PublicIp, SilentServiceIsGivenUpFiveSecondsAfterTheStart) {
    test::HttpsStub stub;
    const auto start = std::chrono::steady_clock::now();
    const PublicIpAnswer answer = get_public_ip({stub.url("/silent"), stub.trusted_ca()});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(answer.address.has_value());
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_NE(answer.error->find("timed out"), std::string::npos) << *answer.error;
    EXPECT_GE(took.count(), 4.5);
    EXPECT_LT(took.count(), 9.0);
}

#endif

}  // namespace
}  // namespace plovarin
