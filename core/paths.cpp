/*
 * Converts paths to and from UTF-8 text and creates folders. path_to_utf8() walks the native name
 * itself, UTF-16 units on Windows and bytes elsewhere, and writes repaired characters through
 * append_utf8(). ensure_folder() uses both conversions to build an error whose path can be shown.
 */
#include "core/paths.h"

#include "core/visible_text.h"

namespace plovarin {

namespace {

// Writes 1 to 4 bytes by range: U+00E9 is below 0x800 and gives C3 A9. Surrogates are not refused
// here, so the caller must replace them first.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const std::filesystem::path& p, bool& exact) {
    // Converted here rather than by path::u8string(), which throws on a name that isn't text.
    std::string out;
    exact = true;
#ifdef _WIN32
    const std::wstring& w = p.native();
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char32_t u = w[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the ++i skips its
            // second half.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(w[++i]) - 0xDC00));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
            exact = false;
        } else {
            append_utf8(out, u);
        }
    }
#else
    const std::string& raw = p.native();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (const std::size_t n = utf8_sequence_length(raw, i)) {
            out.append(raw, i, n);
            i += n;
        } else {
            // A lone byte E9 becomes é, two bytes in the text, so converting back would not give
            // the same name.
            append_utf8(out, static_cast<unsigned char>(raw[i++]));
            exact = false;
        }
    }
#endif
    return out;
}

std::string path_to_utf8(const std::filesystem::path& p) {
    bool exact = false;
    return path_to_utf8(p, exact);
}

void ensure_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    std::filesystem::create_directories(folder, ec);
    // Success is checked on the disk too; the error code is set by hand because is_directory()
    // reports none when something else stands there.
    if (!ec && !std::filesystem::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    // Named as the user reads it: the error's own text is made from the path, and a name that
    // isn't text (a lone surrogate on Windows) would fail it, hiding the folder and the cause.
    if (ec) {
        const std::filesystem::path shown = path_from_utf8(path_to_utf8(folder));
        throw std::filesystem::filesystem_error("impossible de créer le dossier", shown, ec);
    }
}

}  // namespace plovarin
