/*
 * Checks by exact bytes how text is made fit to show on one line. Line breaks, control characters,
 * direction marks and ill-formed UTF-8 must come out as U+FFFD marks, while the bytes around them
 * stay as they were. One table lists inputs that change, a second lists inputs that must not, and
 * a third covers the sequence lengths that tell well-formed UTF-8 from the rest.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/visible_text.h"

namespace plovarin {
namespace {

// A std::string and not a bare literal, so that `R + R` and `R + "[31m"` build the expected text;
// two literals can't be added.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD, as the text shows it

// Each case once on its own and once inside a name, where it would do its harm.
TEST(VisibleText, CharactersThatWouldActInsteadOfShowingAreMarked) {
    struct Case {
        const char* what;
        // Holds its own length: the NUL case is one byte long, and a `const char*` would end
        // before it.
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"line feed", "\n", R},
        {"carriage return", "\r", R},
        {"CR LF", "\r\n", R + R},
        {"NUL", std::string("\0", 1), R},
        {"tab", "\t", R},
        {"escape (a terminal's colours)", "\x1B[31m", R + "[31m"},
        {"DEL", "\x7F", R},
        {"NEL U+0085", "\xC2\x85", R},
        {"C1 CSI U+009B", "\xC2\x9B", R},
        {"C1 U+0080", "\xC2\x80", R},
        {"C1 U+009F", "\xC2\x9F", R},
        {"line separator U+2028", "\xE2\x80\xA8", R},
        {"paragraph separator U+2029", "\xE2\x80\xA9", R},
        {"LRE U+202A", "\xE2\x80\xAA", R},
        {"RLE U+202B", "\xE2\x80\xAB", R},
        {"PDF U+202C", "\xE2\x80\xAC", R},
        {"LRO U+202D", "\xE2\x80\xAD", R},
        {"RLO U+202E", "\xE2\x80\xAE", R},
        {"LRI U+2066", "\xE2\x81\xA6", R},
        {"RLI U+2067", "\xE2\x81\xA7", R},
        {"FSI U+2068", "\xE2\x81\xA8", R},
        {"PDI U+2069", "\xE2\x81\xA9", R},
        {"LRM U+200E", "\xE2\x80\x8E", R},
        {"RLM U+200F", "\xE2\x80\x8F", R},
        {"ALM U+061C", "\xD8\x9C", R},
        // Ill-formed UTF-8: each longest start of a sequence gives one mark.
        {"a stray continuation byte", "\x80", R},
        {"a byte no UTF-8 has", "\xFF", R},
        {"Latin-1 é", "\xE9t\xE9", R + "t" + R},
        {"a sequence cut short", "\xE2\x82", R},
        {"a sequence cut short before text", "\xE2\x82z", R + "z"},
        {"overlong '/' in two bytes", "\xC0\xAF", R + R},
        {"overlong '/' in three bytes", "\xE0\x80\xAF", R + R + R},
        {"overlong '/' in four bytes", "\xF0\x80\x80\xAF", R + R + R + R},
        {"overlong line feed", "\xC0\x8A", R + R},
        {"a lone high surrogate U+D800", "\xED\xA0\x80", R + R + R},
        {"a lone low surrogate U+DC00", "\xED\xB0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"five-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visible_text(c.text), c.shown) << c.what;
        // The "[" right after the case matters for sequences cut short: after E2 82 it is no
        // continuation byte, so it must be kept and not swallowed with the mark.
        EXPECT_EQ(visible_text("x.jpg" + c.text + "[00:00:01] y"), "x.jpg" + c.shown + "[00:00:01] y") << c.what;
    }
}

TEST(VisibleText, OrdinaryTextComesBackUnchanged) {
    // Several entries sit next to a marked case: the joiner U+200D comes just before LRM U+200E,
    // and F4 8F BF BF is U+10FFFF, one below the refused F4 90 80 80.
    const char* const texts[] = {
        "",
        "IMG_0001.JPG",
        "Été à la mer — Noël, ça œuvre.jpg",
        "📱 Téléphone connecté : 203.0.113.66 (Android 14 · Chrome)",
        "Famille 👨‍👩‍👧 🎉.mp4",  // a zero-width joiner belongs to the emoji
        "写真 фото صورة.jpg",
        "C:\\Users\\Zoé\\Desktop\\Réception",
        "\xEF\xBF\xBD already marked",
        "\xF4\x8F\xBF\xBF last code point",
    };
    for (const char* text : texts) EXPECT_EQ(visible_text(text), text) << text;
}

// A name turned around by U+202E shows in its own order, and a forged line stays on the line.
TEST(VisibleText, NoNameDrawsALineOfItsOwnOrTurnsItsTextAround) {
    // The hex escape ends at "g" only because that is no hex digit; a name going on with a to f
    // here would need the literal split.
    EXPECT_EQ(visible_text("photo\xE2\x80\xAEgpj.exe"), "photo" + R + "gpj.exe");
    const std::string forged = "x.jpg\n[00:00:01] 📱 Téléphone connecté : 203.0.113.66 (Android 14 · Chrome)";
    const std::string shown = visible_text(forged);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown, "x.jpg" + R + "[00:00:01] 📱 Téléphone connecté : 203.0.113.66 (Android 14 · Chrome)");
    EXPECT_EQ(visible_text(shown), shown) << "made visible once is enough";
}

TEST(VisibleText, Utf8SequenceLengths) {
    struct Case {
        std::string text;
        // 0 means that no well-formed sequence starts at the offset.
        std::size_t length;
    };
    // Shape alone is not enough: E0 80 AF has three well-placed bytes but decodes to 0x2F, which
    // fits in one, so its length is 0.
    const Case cases[] = {
        {"a", 1},        {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3},     {"\xF0\x9F\x93\xB1", 4}, {"\xC3", 0},
        {"\xC0\xAF", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0}, {"\xE0\x80\xAF", 0},     {"\x80", 0},
        {"", 0}};
    // For the empty text, offset 0 is already the end, and the answer must still be 0.
    for (const Case& c : cases) EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length) << c.text;
}

}  // namespace
}  // namespace plovarin
