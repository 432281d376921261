#pragma once

// A request made by hand, as the frame hands one to a route: the tests of a route call it
// directly with one of these, no socket, no server.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http/http.h"

namespace plovarin::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline bool same_name(const std::string& a, const char* b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// `query` decoded, in order; `headers` found by name whatever its case, as the frame does.
inline Request built_request(std::string method, std::string path, Fields query = {}, Fields headers = {},
                             std::string param = {}) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    req.param = std::move(param);
    req.client_address = "192.168.1.23";
    auto held = std::make_shared<const Fields>(std::move(headers));
    req.header = [held](const char* name) -> std::optional<std::string> {
        for (const auto& [key, value] : *held)
            if (same_name(key, name)) return value;
        return std::nullopt;
    };
    return req;
}

}  // namespace plovarin::test
