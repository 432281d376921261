/*
 * Lower-cases byte by byte without the C locale, and trims by narrowing a view, so a trimmed
 * result lives only as long as its source text.
 */
#include "core/ascii_text.h"

namespace plovarin {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace plovarin
