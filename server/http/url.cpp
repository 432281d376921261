/*
 * Turns the raw text of a request target into a decoded path and a list of query pairs.
 * parse_target() cuts at the separators first and decodes each piece afterwards, so an escaped
 * "&", "=", "?" or "#" stays plain data. One piece that percent_decode() refuses makes the whole
 * target fail.
 */
#include "server/http/url.h"

namespace plovarin {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // The two digits sit at i + 1 and i + 2, so "%4" at the end of the text is refused
            // before either is read.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            const char decoded = static_cast<char>(hi * 16 + lo);
            if (decoded == '\0') return std::nullopt;
            out += decoded;
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '\0') {
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<Target> parse_target(std::string_view raw) {
    if (const auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
    const auto qmark = raw.find('?');
    const std::string_view raw_path = raw.substr(0, qmark);
    const std::string_view raw_query = qmark == std::string_view::npos ? std::string_view() : raw.substr(qmark + 1);

    Target t;
    auto path = percent_decode(raw_path, false);
    if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
    t.path = std::move(*path);

    std::size_t start = 0;
    while (start <= raw_query.size() && !raw_query.empty()) {
        std::size_t end = raw_query.find('&', start);
        if (end == std::string_view::npos) end = raw_query.size();
        const std::string_view pair = raw_query.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            // Without "=", eq is npos: the whole pair becomes the key and the value is empty, "a"
            // giving ("a", "").
            auto key = percent_decode(pair.substr(0, eq), true);
            auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
            if (!key || !value) return std::nullopt;
            t.query.emplace_back(std::move(*key), std::move(*value));
        }
        // Steps past the "&"; after the last pair, end is the query's size, so start exceeds it
        // and the loop ends.
        start = end + 1;
    }
    return t;
}

}  // namespace plovarin
