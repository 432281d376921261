/*
 * Checks the record of which byte ranges of a file are held, when they arrive out of order, touch,
 * overlap or are cut back. Each table row is replayed into a fresh HeldBytes, all adds first and
 * then the optional clip, and the totals and the gaps left are compared with the row. Ranges are
 * half-open: {0, 4} and {4, 8} touch without sharing a byte.
 */
#include "server/upload/held_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace plovarin {
namespace {

using Gaps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Gaps gaps(const HeldBytes& held, std::uint64_t begin, std::uint64_t end) {
    Gaps out;
    held.for_each_missing(begin, end, [&](std::uint64_t b, std::uint64_t e) { out.push_back({b, e}); });
    return out;
}

// The largest 64-bit value, which no row uses as a real length; it makes the test skip clip().
constexpr std::uint64_t NO_CLIP = ~0ull;

struct HeldCase {
    const char* name;
    Gaps added;             // ranges added in this order
    std::uint64_t clip_to;  // then the file found this short, or NO_CLIP
    std::uint64_t contiguous;
    std::uint64_t furthest;
    std::size_t ranges_ahead;
    Gaps missing;  // what is not held in [0, 20)
};

class HeldBytesCases : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldBytesCases, MergeAndAdvanceAcrossWhatIsHeld) {
    const HeldCase& c = GetParam();
    HeldBytes held;
    for (const auto& [b, e] : c.added) held.add(b, e);
    if (c.clip_to != NO_CLIP) held.clip(c.clip_to);
    EXPECT_EQ(held.contiguous(), c.contiguous);
    EXPECT_EQ(held.furthest(), c.furthest);
    EXPECT_EQ(held.ranges_ahead(), c.ranges_ahead);
    EXPECT_EQ(gaps(held, 0, 20), c.missing);
    // Asked from inside a range, the gaps begin past it.
    if (!c.missing.empty()) {
        // The first gap's end is where held bytes start again, so only the later gaps may come
        // back. With gaps {0, 2} and {12, 20}, asking from 2 gives {12, 20}; when the only gap
        // ends at 20, the empty span 20 to 20 gives none.
        EXPECT_EQ(gaps(held, c.missing[0].second, 20), Gaps(c.missing.begin() + 1, c.missing.end()));
    }
}

// In ThePrefixReachesSome, {4, 6} and {6, 9} join, then {0, 5} overlaps them and the prefix runs
// to 9, leaving {12, 14} as the one range ahead. In ClippedInsideARange, a clip to 8 shortens {6,
// 10} to {6, 8} and drops {12, 16}.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HeldBytesCases,
    ::testing::Values(
        HeldCase{"InOrder", {{0, 4}, {4, 8}}, NO_CLIP, 8, 8, 0, {{8, 20}}},
        HeldCase{"AheadThenTheGap", {{8, 12}, {0, 8}}, NO_CLIP, 12, 12, 0, {{12, 20}}},
        HeldCase{"TouchingRangesMerge", {{4, 6}, {8, 10}, {6, 8}}, NO_CLIP, 0, 10, 1, {{0, 4}, {10, 20}}},
        HeldCase{"OverlapsMerge", {{4, 8}, {6, 12}, {2, 5}}, NO_CLIP, 0, 12, 1, {{0, 2}, {12, 20}}},
        HeldCase{"ApartStayApart", {{12, 14}, {4, 6}, {8, 9}}, NO_CLIP, 0, 14, 3, {{0, 4}, {6, 8}, {9, 12}, {14, 20}}},
        HeldCase{"OneSpanningSeveral", {{4, 5}, {7, 8}, {10, 11}, {3, 12}}, NO_CLIP, 0, 12, 1, {{0, 3}, {12, 20}}},
        HeldCase{"ThePrefixReachesSome", {{4, 6}, {6, 9}, {12, 14}, {0, 5}}, NO_CLIP, 9, 14, 1, {{9, 12}, {14, 20}}},
        HeldCase{"InsideWhatIsHeld", {{0, 10}, {2, 5}, {12, 16}, {13, 14}}, NO_CLIP, 10, 16, 1, {{10, 12}, {16, 20}}},
        HeldCase{"ClippedInsideARange", {{0, 4}, {6, 10}, {12, 16}}, 8, 4, 8, 1, {{4, 6}, {8, 20}}},
        HeldCase{"ClippedBelowThePrefix", {{0, 6}, {8, 10}}, 3, 3, 3, 0, {{3, 20}}}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plovarin
