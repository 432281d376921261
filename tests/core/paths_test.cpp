#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

// True when `s` is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = b0 < 0x80                  ? 1
                          : b0 >= 0xC2 && b0 <= 0xDF ? 2
                          : b0 >= 0xE0 && b0 <= 0xEF ? 3
                          : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                     : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

struct NameCase {
    fs::path::string_type native;  // the name as the system holds it
    std::string text;              // what the program shows and sends for it
    bool exact;                    // whether that text names the file unchanged
};

// What the disk may hold: valid names, and names that are no text at all.
std::vector<NameCase> name_cases() {
    return {
#ifdef _WIN32
        {L"IMG_0001.jpg", "IMG_0001.jpg", true},
        {L"\u00e9t\u00e9 \u5199\u771f.jpg", "été 写真.jpg", true},
        {L"plage \xD83D\xDCF7.jpg", "plage 📷.jpg", true},  // a surrogate pair
        {L"a\xD800_b.jpg", "a\uFFFD_b.jpg", false},        // a lone high surrogate
        {L"a\xDC00_b.jpg", "a\uFFFD_b.jpg", false},        // a lone low surrogate
        {L"\xDC00\xD800.jpg", "\uFFFD\uFFFD.jpg", false},  // a pair in the wrong order
        {L"fin\xD83D", "fin\uFFFD", false},                // cut at the end
        {L"\xD83D\xD83D\xDCF7", "\uFFFD📷", false},         // a high one, then a whole pair
#else
        {"IMG_0001.jpg", "IMG_0001.jpg", true},
        {"été 写真.jpg", "été 写真.jpg", true},
        {"plage 📷.jpg", "plage 📷.jpg", true},
        {"\xE9t\xE9.jpg", "été.jpg", false},                 // Latin-1 bytes
        {"\xFF\xFE.jpg", "ÿþ.jpg", false},                   // never in UTF-8
        {"\xC0\xAF.jpg", "À¯.jpg", false},                   // an overlong "/"
        {"\xED\xA0\x80.jpg", "í\u00a0\u0080.jpg", false},    // an encoded surrogate
        {"fin\xE2\x82", "finâ\u0082", false},                // a sequence cut at the end
        {"\xF4\x90\x80\x80", "ô\u0090\u0080\u0080", false},  // past U+10FFFF
#endif
    };
}

TEST(PathText, EveryNameBecomesValidUtf8ByOneRule) {
    for (const NameCase& c : name_cases()) {
        const fs::path p(c.native);
        const std::string shown = path_to_utf8(p);
        bool exact = !c.exact;
        std::string text;
        ASSERT_NO_THROW(text = path_to_utf8(p, exact)) << c.text;
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(shown, c.text);
        EXPECT_EQ(exact, c.exact) << c.text;
        EXPECT_TRUE(valid_utf8(text)) << c.text;
        // An exact text finds the file again; the others don't pretend to.
        EXPECT_EQ(path_from_utf8(text) == p, c.exact) << c.text;
    }
}

// The same names on a real disk, inside a folder: the whole path converts, separators included.
TEST(PathText, NamesReadFromAFolderNeverFail) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / path_from_utf8("Réception");
    fs::create_directory(dir);
    std::set<std::string> expected;
    for (const NameCase& c : name_cases()) {
        try {
            test::write_file(dir / fs::path(c.native), "x");
        } catch (const std::runtime_error&) {
#ifdef _WIN32
            // Wine's file system takes no lone surrogate in a name (NTFS does).
            if (!c.exact) continue;
#endif
            throw;
        }
        expected.insert(path_to_utf8(dir) + std::string(1, static_cast<char>(fs::path::preferred_separator)) + c.text);
    }
    std::set<std::string> listed;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string text;
        ASSERT_NO_THROW(text = path_to_utf8(e.path()));
        EXPECT_TRUE(valid_utf8(text)) << text;
        listed.insert(text);
    }
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace plovarin
