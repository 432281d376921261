// The upload form's text fields read directly: what is kept of the phone's time, the byte counts
// and the ids a client sends, and what is taken for junk.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "server/upload/form_fields.h"

namespace plovarin {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(FormFields, ThePhonesTimeIsKeptOnlyWhenPlausible) {
    const auto now = system_clock::from_time_t(1700000000);
    struct Case {
        std::string text;
        std::optional<long long> ms;  // since the epoch
    };
    const Case cases[] = {
        {"1699999999123", 1699999999123},
        {"1699999999123.75", 1699999999123},  // fractions of a millisecond dropped
        {"631152000000", 631152000000},       // 1990-01-01, the earliest taken
        {"631151999999", std::nullopt},
        {"1700086400000", 1700086400000},  // a day ahead of the PC's clock: a clock a little off
        {"1700086400001", std::nullopt},
        {"999999999999999", std::nullopt},
        {"9999999999999999999999", std::nullopt},  // would overflow
        {"", std::nullopt},
        {"-1699999999123", std::nullopt},
        {"1699999999123ms", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = plausible_mtime(c.text, now);
        ASSERT_EQ(got.has_value(), c.ms.has_value());
        if (got) {
            EXPECT_EQ(std::chrono::duration_cast<milliseconds>(got->time_since_epoch()).count(), *c.ms);
        }
    }
}

TEST(FormFields, CountsAndIdsAreTakenOnlyInTheirForm) {
    EXPECT_EQ(parse_count("0"), 0u);
    EXPECT_EQ(parse_count("5368709120"), 5368709120u);
    EXPECT_EQ(parse_count("999999999999999999"), 999999999999999999u);
    for (const char* junk : {"", "1000000000000000000", "-1", "12 ", "0x10", "1e6"})
        EXPECT_FALSE(parse_count(junk)) << junk;

    EXPECT_TRUE(valid_upload_id("Zq3-x_9aKd0PfLw2"));
    EXPECT_TRUE(valid_upload_id(std::string(64, 'a')));
    for (const std::string& junk :
         {std::string("Zq3-x_9aKd0PfLw"), std::string(65, 'a'), std::string("../../../etc/pass"),
          std::string("Zq3-x_9aKd0PfLw2é"), std::string("Zq3-x_9aKd0P.Lw2")})
        EXPECT_FALSE(valid_upload_id(junk)) << junk;
}

TEST(FormFields, AFieldIsCutAtItsBound) {
    std::string value;
    const std::string piece(100, 'x');
    for (int i = 0; i < 4; ++i) append_field(value, piece.data(), piece.size());
    EXPECT_EQ(value, std::string(MAX_FIELD_SIZE, 'x'));
}

}  // namespace
}  // namespace plovarin
