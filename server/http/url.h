#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovarin {

// Decodes %XX escapes (and "+" as a space when `plus_is_space`, for query strings). Nothing for
// a malformed escape or an escaped NUL: such a request is answered 400.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
};

// Splits a request target ("/path?query#...") into its decoded path and query parameters.
std::optional<Target> parse_target(std::string_view raw);

}  // namespace plovarin
