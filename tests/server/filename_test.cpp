#include <gtest/gtest.h>

#include <string>

#include "core/ascii_text.h"
#include "server/filename.h"

namespace plovarin {
namespace {

// What Windows refuses or silently swallows, and what would leave the folder.
bool is_safe_component(const std::string& name) {
    if (name == "." || name == "..") return false;
    if (name.size() > MAX_SANITIZED_NAME) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7F) return false;
        if (std::string("<>:\"/\\|?* ").find(static_cast<char>(c)) != std::string::npos) return false;
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return false;
    const std::string base = ascii_lower(name.substr(0, name.find('.')));
    for (const char* device : {"con", "prn", "aux", "nul"})
        if (base == device) return false;
    if (base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '1' &&
        base[3] <= '9')
        return false;
    return true;
}

TEST(SanitizeFilename, GivesOneSafeComponent) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // Ordinary camera names keep their form.
        {"IMG_0001.jpg", "IMG_0001.jpg"},
        {"VID_20240101_120000.MP4", "VID_20240101_120000.MP4"},
        {"a.b.c.JPEG", "a.b.c.JPEG"},
        {"photo-1", "photo-1"},
        // Leaving the folder, with either separator, or from the root.
        {"../../evil.jpg", "evil.jpg"},
        {"..\\..\\evil.jpg", "evil.jpg"},
        {"/etc/passwd", "etc_passwd"},
        {"C:\\Windows\\system32\\x.dll", "C_Windows_system32_x.dll"},
        {"\\\\server\\share\\x.jpg", "server_share_x.jpg"},
        {"a/../b.jpg", "a_.._b.jpg"},
        {".", ""},
        {"..", ""},
        {"...", ""},
        {"", ""},
        // Device names, with and without extension, any case.
        {"NUL", "_NUL"},
        {"CON", "_CON"},
        {"com1.jpg", "_com1.jpg"},
        {"LPT1.tar.gz", "_LPT1.tar.gz"},
        {"aux.", "_aux"},
        {"com0.jpg", "com0.jpg"},
        {"console.jpg", "console.jpg"},
        // Trailing dots and spaces, control characters, Windows' forbidden characters.
        {"photo.jpg.", "photo.jpg"},
        {"photo.jpg . .", "photo.jpg"},
        {"a\tb\nc\x01.jpg", "a_b_c_.jpg"},
        {"what?<>|\"*:.jpg", "what_.jpg"},
        // Accents become their base letter; other characters a single "_".
        {"Été à Paris.jpg", "Ete_a_Paris.jpg"},
        {"E\xCC\x81te\xCC\x81.jpg", "Ete.jpg"},  // decomposed accents
        {"Œuvre Ørsted Łódź.png", "OEuvre_Orsted_Lodz.png"},
        {"plage 🏖️ 2024.jpg", "plage_2024.jpg"},
        {"写真.jpg", "_.jpg"},  // the extension survives an unusable stem
        {"写真", ""},
        {"\xFF\xFE.jpg", "_.jpg"},  // not UTF-8
        {"\xC0\xAF.jpg", "_.jpg"},  // an overlong "/"
    };
    for (const Case& c : cases) {
        const std::string out = sanitize_filename(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_TRUE(is_safe_component(out)) << c.in << " -> " << out;
    }
}

TEST(SanitizeFilename, LongNamesKeepTheirExtensionAndLeaveRoomForTheStamp) {
    const std::string long_stem(300, 'a');
    const std::string out = sanitize_filename(long_stem + ".jpg");
    EXPECT_LE(out.size(), MAX_SANITIZED_NAME);
    EXPECT_EQ(split_extension(out).second, ".jpg");
    // stem + "_" + 15-character stamp + "_NNN" + extension fits a folder entry.
    EXPECT_LE(out.size() + 1 + 15 + 4, 255u);

    // Multi-byte characters count as the bytes they become, not as they came.
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "é";
    EXPECT_LE(sanitize_filename(accents + ".png").size(), MAX_SANITIZED_NAME);
    EXPECT_TRUE(is_safe_component(sanitize_filename(std::string(300, '.') + "x")));
    EXPECT_TRUE(is_safe_component(sanitize_filename("x." + std::string(300, 'e'))));

    // A device name's "_" mark comes on top of a name already cut to the limit.
    const std::string device = sanitize_filename("con." + long_stem + ".jpg");
    EXPECT_LE(device.size(), MAX_SANITIZED_NAME);
    EXPECT_EQ(device.substr(0, 5), "_con.");
    EXPECT_EQ(split_extension(device).second, ".jpg");
}

TEST(SplitExtension, RunsFromTheLastDotAfterSomethingElse) {
    struct Case {
        std::string name, stem, ext;
    };
    const Case cases[] = {
        {"IMG.jpg", "IMG", ".jpg"}, {"a.b.c.JPEG", "a.b.c", ".JPEG"},
        {"README", "README", ""},   {".hidden", ".hidden", ""},
        {"..jpg", "..jpg", ""},     {".hidden.png", ".hidden", ".png"},
        {"name.", "name", "."},     {"", "", ""},
        {"_.jpg", "_", ".jpg"},
    };
    for (const Case& c : cases) {
        const auto [stem, ext] = split_extension(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(ext, c.ext) << c.name;
    }
}

}  // namespace
}  // namespace plovarin
