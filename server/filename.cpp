#include "server/filename.h"

#include <array>
#include <cstdint>

#include "core/ascii_text.h"

namespace plovarin {

namespace {

// Base letters of U+00C0..U+00FF.
constexpr std::array<const char*, 64> LATIN1 = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E",  "E",  "E", "E", "I", "I", "I", "I", "D",  "N", "O",  "O", "O", "O",
    "O", "_", "O", "U", "U", "U", "U",  "Y", "TH", "ss", "a", "a", "a", "a", "a", "a", "ae", "c", "e",  "e", "e", "e",
    "i", "i", "i", "i", "d", "n", "o",  "o", "o",  "o",  "o", "_", "o", "u", "u", "u", "u",  "y", "th", "y"};

// Base letters of U+0100..U+017F (Latin Extended-A).
constexpr std::array<const char*, 128> LATIN_EXT_A = {
    "A", "a", "A", "a", "A", "a", "C",  "c",  "C", "c", "C", "c", "C", "c", "D", "d", "D",  "d",  "E", "e", "E", "e",
    "E", "e", "E", "e", "E", "e", "G",  "g",  "G", "g", "G", "g", "G", "g", "H", "h", "H",  "h",  "I", "i", "I", "i",
    "I", "i", "I", "i", "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l",  "L",  "l", "L", "l", "L",
    "l", "N", "n", "N", "n", "N", "n",  "n",  "N", "n", "O", "o", "O", "o", "O", "o", "OE", "oe", "R", "r", "R", "r",
    "R", "r", "S", "s", "S", "s", "S",  "s",  "S", "s", "T", "t", "T", "t", "T", "t", "U",  "u",  "U", "u", "U", "u",
    "U", "u", "U", "u", "U", "u", "W",  "w",  "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z",  "s"};

// Next code point of UTF-8 text; an invalid byte counts as one unknown character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const int c = cont(static_cast<std::size_t>(k));
        if (c < 0) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool is_kept_ascii(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool is_reserved_device_name(std::string_view name) {
    // Windows judges the part before the first dot, ignoring case.
    const std::string base = ascii_lower(name.substr(0, name.find('.')));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    if (base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0))
        return base[3] >= '1' && base[3] <= '9';
    return false;
}

std::string strip_ends(std::string s) {
    const auto b = s.find_first_not_of("._");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of("._");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool last_was_replacement = false;
    auto replace = [&] {
        // A run of spaces or unusable characters gives one "_".
        if (!last_was_replacement) out += '_';
        last_was_replacement = true;
    };
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = next_code_point(name, i);
        if (is_kept_ascii(c)) {
            out += static_cast<char>(c);
            last_was_replacement = false;
        } else if (c >= 0xC0 && c <= 0xFF && LATIN1[c - 0xC0][0] != '_') {
            out += LATIN1[c - 0xC0];
            last_was_replacement = false;
        } else if (c >= 0x100 && c <= 0x17F) {
            out += LATIN_EXT_A[c - 0x100];
            last_was_replacement = false;
        } else if (c >= 0x300 && c <= 0x36F) {
            // Combining accents (names in decomposed form): the base letter is already out.
        } else {
            replace();
        }
    }
    {
        // A stem of unusable characters only ("写真.jpg") would leave the extension as the whole
        // name ("jpg"): keep it as an extension behind a "_" so the file still opens.
        const auto [stem, ext] = split_extension(out);
        const std::string ext_word = strip_ends(ext);
        if (!ext.empty() && strip_ends(stem).empty() && !ext_word.empty())
            out = "_." + ext_word;
        else
            out = strip_ends(std::move(out));
    }

    if (out.size() > MAX_SANITIZED_NAME) {
        auto [stem, ext] = split_extension(out);
        if (ext.size() > 32) ext = ext.substr(0, 32);
        stem = stem.substr(0, MAX_SANITIZED_NAME - ext.size());
        out = strip_ends(stem + ext);
    }
    if (is_reserved_device_name(out)) {
        out = "_" + out;
        // The mark must not push a name at the limit over it: the stored name adds its stamp
        // and suffix to exactly this length. Such a name has a dot right after its device part,
        // so the cut falls in the stem, before the extension.
        if (out.size() > MAX_SANITIZED_NAME) {
            auto [stem, ext] = split_extension(out);
            stem.resize(MAX_SANITIZED_NAME - ext.size());
            out = stem + ext;
        }
    }
    return out;
}

std::pair<std::string, std::string> split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(0, dot).find_first_not_of('.') == std::string_view::npos)
        return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace plovarin
