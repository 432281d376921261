#include "server/http/form_type.h"

#include "core/ascii_text.h"

namespace plovarin {

namespace {}  // namespace

bool is_form_data(std::string_view content_type) {
    return ascii_lower(trimmed(content_type.substr(0, content_type.find(';')))) == "multipart/form-data";
}

std::optional<std::string> form_boundary(std::string_view content_type) {
    const auto semi = content_type.find(';');
    if (!is_form_data(content_type)) return std::nullopt;
    std::optional<std::string> boundary;
    std::size_t i = semi;
    while (i != std::string_view::npos && i < content_type.size()) {
        ++i;  // past the ';'
        while (i < content_type.size() && is_blank(content_type[i])) ++i;
        const std::size_t eq = content_type.find_first_of("=;", i);
        if (eq == std::string_view::npos || content_type[eq] == ';') {
            i = eq;  // a parameter without a value: skipped
            continue;
        }
        const std::string name = ascii_lower(trimmed(content_type.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < content_type.size() && is_blank(content_type[j])) ++j;
        std::string value;
        if (j < content_type.size() && content_type[j] == '"') {
            // A quoted string: a backslash takes the next character as it is.
            ++j;
            bool closed = false;
            for (; j < content_type.size(); ++j) {
                const char c = content_type[j];
                if (c == '\\' && j + 1 < content_type.size()) {
                    value += content_type[++j];
                } else if (c == '"') {
                    closed = true;
                    ++j;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) return std::nullopt;
            i = content_type.find(';', j);
        } else {
            i = content_type.find(';', j);
            value = std::string(trimmed(content_type.substr(j, i == std::string_view::npos ? i : i - j)));
        }
        // The first boundary counts, as with any parameter given twice.
        if (name == "boundary" && !boundary) boundary = std::move(value);
    }
    // At most 70 characters (RFC 2046), none that would end the head line.
    if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
    for (const char c : *boundary)
        if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    return boundary;
}

}  // namespace plovarin
