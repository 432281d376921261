/*
 * Uses short-lived Winsock sockets to learn the local address of a route and to try listening on a
 * TCP port. Both public functions start Winsock, open a socket, use it, close it and then call
 * WSACleanup, which balances their own successful WSAStartup. In the listen trial the error stays
 * a plain number until socket_message turns it into text.
 */
#include "core/platform/network.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <filesystem>

namespace plovarin::platform {

namespace {

// The system's own text for a Winsock error, in UTF-8 (the C++ library's would often be
// "unknown error" for these numbers).
std::string socket_message(int err) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The system allocated this text, so it is copied before LocalFree releases it.
    std::wstring wide = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    // System messages usually end in a full stop and a line break, which are taken off: "Access is
    // denied.\r\n" becomes "Access is denied".
    while (!wide.empty() &&
           (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' || wide.back() == L'.'))
        wide.pop_back();
    // Without a system text the number still gets through: 12345 gives "erreur 12345".
    if (wide.empty()) return "erreur " + std::to_string(err);
    const std::u8string utf8 = std::filesystem::path(wide).u8string();
    return std::string(utf8.begin(), utf8.end());
}

}  // namespace

std::optional<std::string> udp_local_address(const char* ipv4, std::uint16_t port) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::nullopt;
    std::optional<std::string> result;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        // Connecting makes the system choose a route, and with it the source address that
        // getsockname reads back.
        if (inet_pton(AF_INET, ipv4, &to.sin_addr) == 1 &&
            connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            sockaddr_in self{};
            int len = sizeof self;
            char text[INET_ADDRSTRLEN] = {};
            if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
                inet_ntop(AF_INET, &self.sin_addr, text, sizeof text))
                result = text;
        }
        closesocket(s);
    }
    WSACleanup();
    return result;
}

ListenTrial try_tcp_listen(const std::string& ipv4, std::uint16_t port) {
    ListenTrial trial;
    WSADATA wsa;
    // WSAStartup returns its error directly, as WSAGetLastError can't be used before Winsock has
    // started. A failed start must not be matched by a WSACleanup.
    if (const int err = WSAStartup(MAKEWORD(2, 2), &wsa); err != 0) {
        trial.error = socket_message(err);
        return trial;
    }
    int err = 0;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        err = WSAGetLastError();
    } else {
        // As the server takes its port: exclusively, so a program that shares it counts.
        const BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // The error is saved before closesocket and WSACleanup, which could replace the thread's
        // last error.
        if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
            err = WSAEINVAL;
        else if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
                 listen(s, 1) == SOCKET_ERROR)
            err = WSAGetLastError();
        closesocket(s);
    }
    WSACleanup();
    trial.listened = err == 0;
    trial.address_in_use = err == WSAEADDRINUSE;
    if (err != 0) trial.error = socket_message(err);
    return trial;
}

}  // namespace plovarin::platform
