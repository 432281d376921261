/*
 * Checks that generated tokens have a fixed length, stay within the URL-safe alphabet and don't
 * repeat, that the encoder gives known outputs, and that comparison accepts only an identical,
 * non-empty token.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/token.h"

namespace plovarin {
namespace {

TEST(Token, IsTwentyTwoUrlSafeCharactersAndNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string t = make_token();
        ASSERT_EQ(t.size(), 22u) << t;
        for (char c : t)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
        seen.insert(t);
    }
    // The set drops duplicates, so one repeated token would leave fewer than 200.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Token, Base64UrlMatchesTheStandardVectors) {
    auto enc = [](std::string s) {
        return base64url_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // RFC 4648 test vectors, without padding, and the two characters that differ from Base64.
    EXPECT_EQ(enc(""), "");
    EXPECT_EQ(enc("f"), "Zg");
    EXPECT_EQ(enc("fo"), "Zm8");
    EXPECT_EQ(enc("foo"), "Zm9v");
    EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
    // These 24 bits split into 62, 63, 62, 63, the two values whose characters differ from plain
    // Base64.
    EXPECT_EQ(enc("\xfb\xff\xbf"), "-_-_");
}

TEST(Token, ComparisonIsExact) {
    const std::string t = "AbCdEfGhIjKlMnOpQrStUv";
    EXPECT_TRUE(token_equals(t, t));
    EXPECT_FALSE(token_equals("abcdefghijklmnopqrstuv", t));
    EXPECT_FALSE(token_equals(t.substr(0, 21), t));
    EXPECT_FALSE(token_equals(t + "x", t));
    EXPECT_FALSE(token_equals("", t));
    // Equal but empty is still refused, so an empty expected token matches nothing.
    EXPECT_FALSE(token_equals("", ""));
}

}  // namespace
}  // namespace plovarin
