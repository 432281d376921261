// The previews' makers and cache on their own, with a maker the test holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/send/previews.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

using namespace std::chrono_literals;

// A maker that doesn't come back until the test lets it (a file on a network share that stopped
// answering): the requests after it must not wait for it forever.
TEST(PreviewMakers, NoRequestWaitsForeverOnAStuckMaker) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    auto maker = [&](const PreviewSource& source) -> std::optional<std::string> {
        ++calls;
        if (source.name == "stuck.jpg") released.wait();
        return "JPEG of " + std::string(source.name);
    };
    Previews previews(maker, 1024 * 1024, 1, 200ms);
    const auto key = [](const char* name) {
        Previews::Key k;
        k.name = name;
        k.size = 10;
        return k;
    };

    auto stuck = std::async(std::launch::async, [&] { return previews.get({-1, 10, "stuck.jpg"}, key("stuck.jpg")); });
    ASSERT_TRUE(test::eventually([&] { return calls == 1; }));
    auto next = std::async(std::launch::async, [&] { return previews.get({-1, 10, "next.jpg"}, key("next.jpg")); });
    const bool answered = next.wait_for(10s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "a request waited on the stuck maker";
    EXPECT_EQ(next.get().status, Previews::Result::BUSY);
    EXPECT_EQ(calls, 1);

    // Once the maker is back, everything goes on as before.
    EXPECT_EQ(stuck.get().status, Previews::Result::MADE);
    const auto later = previews.get({-1, 10, "next.jpg"}, key("next.jpg"));
    EXPECT_EQ(later.status, Previews::Result::MADE);
    EXPECT_EQ(later.jpeg, "JPEG of next.jpg");
    EXPECT_EQ(calls, 2);

    // An empty file holds no picture: the maker never sees it.
    Previews::Key empty = key("vide.jpg");
    empty.size = 0;
    EXPECT_EQ(previews.get({-1, 0, "vide.jpg"}, empty).status, Previews::Result::IMPOSSIBLE);
    EXPECT_EQ(calls, 2);
}

Previews::Key key_of(std::string_view name) {
    Previews::Key k;
    k.name = std::string(name);
    k.size = 10;
    return k;
}

// The memory each picture needs, by its name's first letter: "h…" a huge picture, "b…" a big
// one, anything else a small one.
constexpr std::uint64_t BUDGET = 100;
std::optional<std::uint64_t> cost_by_name(const PreviewSource& source) {
    if (source.name.starts_with("h")) return BUDGET + 1;
    if (source.name.starts_with("b")) return 40;
    return 5;
}

// A picture that alone needs more than the whole budget gets no preview, at once: it is never
// decoded, and it doesn't wait even while every maker and the whole budget are taken.
TEST(PreviewBudget, APictureOverTheBudgetIsRefusedAtOnce) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> huge_made{false};
    auto maker = [&](const PreviewSource& source) -> std::optional<std::string> {
        if (source.name.starts_with("h")) huge_made = true;
        ++calls;
        released.wait();
        return "JPEG";
    };
    Previews previews(maker, 1024 * 1024, 1, 60s, 1024 * 1024, PreviewBudget{cost_by_name, BUDGET});
    auto busy = std::async(std::launch::async, [&] {
        return previews.get({-1, 10, "small.jpg"}, key_of("small.jpg"));
    });
    ASSERT_TRUE(test::eventually([&] { return calls == 1; }));

    auto huge = std::async(std::launch::async, [&] { return previews.get({-1, 10, "huge.jpg"}, key_of("huge.jpg")); });
    const bool answered = huge.wait_for(10s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "the huge picture waited for a maker";
    EXPECT_EQ(huge.get().status, Previews::Result::IMPOSSIBLE);
    EXPECT_FALSE(huge_made);
    EXPECT_EQ(busy.get().status, Previews::Result::MADE);
    EXPECT_EQ(previews.reserved_bytes(), 0u);
}

// Many pictures asked at once, more makers than the budget feeds: the pictures being made never
// need more together than the budget, and all of them are made in the end. The small ones go on
// beside the big ones instead of queueing behind them: here the big ones are held until every
// small one is made.
TEST(PreviewBudget, PicturesMadeAtOnceNeverNeedMoreThanTheBudget) {
    constexpr int SMALL = 8;
    std::mutex m;
    std::uint64_t in_work = 0, most = 0;
    int smalls_made = 0;
    std::promise<void> all_small;
    std::shared_future<void> smalls_done = all_small.get_future().share();
    auto maker = [&](const PreviewSource& source) -> std::optional<std::string> {
        const std::uint64_t need = *cost_by_name(source);
        {
            std::lock_guard lock(m);
            in_work += need;
            most = std::max(most, in_work);
        }
        if (need == 40) {
            if (smalls_done.wait_for(30s) != std::future_status::ready) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(m);
        in_work -= need;
        if (need != 40 && ++smalls_made == SMALL) all_small.set_value();
        return "JPEG of " + std::string(source.name);
    };
    Previews previews(maker, 1024 * 1024, 16, 60s, 1024 * 1024, PreviewBudget{cost_by_name, BUDGET});
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back("big" + std::to_string(i) + ".jpg");
    for (int i = 0; i < SMALL; ++i) names.push_back("small" + std::to_string(i) + ".jpg");
    std::vector<std::future<Previews::Result>> asked;
    for (const auto& name : names)
        asked.push_back(std::async(std::launch::async, [&, name] {
            return previews.get({-1, 10, name}, key_of(name));
        }));
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i].get().status, Previews::Result::MADE) << names[i];
    EXPECT_LE(most, BUDGET);
    EXPECT_LE(previews.peak_reserved_bytes(), BUDGET);
    EXPECT_GT(previews.peak_reserved_bytes(), 40u);
    EXPECT_EQ(previews.reserved_bytes(), 0u);
}

}  // namespace
}  // namespace plovarin
