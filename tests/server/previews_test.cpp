// The previews' makers and cache on their own, with a maker the test holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "server/previews.h"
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

}  // namespace
}  // namespace plovarin
