#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/size_text.h"

namespace plovarin {
namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = KIB * 1024;
constexpr std::uint64_t GIB = MIB * 1024;
constexpr std::uint64_t TIB = GIB * 1024;

// Written as the transfer page writes sizes, so the PC and the phone say the same figure.
TEST(FrenchSize, AsThePageWritesThem) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 o"},
        {1023, "1023 o"},
        {KIB, "1 Ko"},
        {KIB + KIB / 2, "1,5 Ko"},
        {3355443, "3,2 Mo"},  // 3.2 MiB, cut to a byte
        {45 * MIB, "45 Mo"},
        {45 * MIB + MIB / 4, "45,3 Mo"},
        {102359, "100 Ko"},  // 99.96 Ko rounds to a whole number
        {250 * MIB + MIB / 2, "251 Mo"},
        {1023 * MIB + MIB * 9 / 10, "1\u202F024 Mo"},
        {GIB + GIB / 2, "1,5 Go"},
        {5 * TIB, "5 To"},
        {2000 * TIB, "2\u202F000 To"},
    };
    for (const Case& c : cases) EXPECT_EQ(french_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace plovarin
