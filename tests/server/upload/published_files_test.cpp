/*
 * Checks a bounded table of published files looked up by id: which ids it drops when full, how
 * claims on one id queue up, and how ids being written are tracked. A claim that finds no entry
 * gives the id to its caller, who ends it with publish or release; a second claim on that id
 * blocks until then. Each test builds its own tables, and the claim test shares one between two
 * threads.
 */
#include "server/upload/published_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace plovarin {
namespace {

std::string id(int n) { return "file-id-000000-" + std::to_string(n); }

PublishedFile named(const std::string& name, std::uint64_t size = 3) { return PublishedFile{name, size, "/r"}; }

TEST(PublishedFiles, KeepsTheMostRecentIdsTheOldestForgottenFirst) {
    PublishedFiles table(3);
    for (int n = 1; n <= 3; ++n) table.publish(id(n), named("f" + std::to_string(n)));
    // Published again (another file took the id): the most recent now.
    table.publish(id(1), named("g1", 5));
    // By now the order from oldest is 2, 3, 1, so a fourth id in a table of three drops 2.
    table.publish(id(4), named("f4"));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.find(id(2)));
    ASSERT_TRUE(table.find(id(1)));
    EXPECT_EQ(table.find(id(1))->name, "g1");
    EXPECT_EQ(table.find(id(1))->size, 5u);
    EXPECT_EQ(table.find(id(3))->name, "f3");
    EXPECT_EQ(table.find(id(4))->folder, "/r");
    table.forget(id(3));
    EXPECT_FALSE(table.find(id(3)));
    // Forgetting 3 made room, so 5 pushes out neither 1 nor 4.
    table.publish(id(5), named("f5"));
    EXPECT_TRUE(table.find(id(1)) && table.find(id(4)) && table.find(id(5)));
}

TEST(PublishedFiles, OneClaimAtATimeTheNextTakesItsResultOrItsTurn) {
    struct Case {
        const char* name;
        bool first_publishes;
    };
    for (const Case c : {Case{"published", true}, Case{"released", false}}) {
        SCOPED_TRACE(c.name);
        PublishedFiles table;
        EXPECT_FALSE(table.claim(id(1)));  // the caller's
        std::atomic<bool> done{false};
        // Not atomic, so it is read only after join(), which orders the thread's write first.
        std::optional<PublishedFile> seen;
        std::thread second([&] {
            seen = table.claim(id(1));
            done = true;
        });
        // The second waits while the first holds the claim.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done);
        if (c.first_publishes)
            table.publish(id(1), named("a.jpg"));
        else
            table.release(id(1));
        // Joined before the ASSERT below, which returns on failure: destroying a joinable thread
        // would end the program.
        second.join();
        if (c.first_publishes) {
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->name, "a.jpg");
        } else {
            EXPECT_FALSE(seen);  // its turn: it holds the claim now
            table.publish(id(1), named("b.jpg"));
            EXPECT_EQ(table.find(id(1))->name, "b.jpg");
        }
        // Another id is never held up by this one's claim.
        EXPECT_FALSE(table.claim(id(2)));
        table.release(id(2));
    }
}

TEST(PublishedFiles, TellsWhichIdsARequestIsWriting) {
    PublishedFiles table;
    EXPECT_FALSE(table.writing(id(1)));
    table.begin_writing(id(1));
    // Begun twice, the id stays marked until it has ended twice.
    table.begin_writing(id(1));
    table.end_writing(id(1));
    EXPECT_TRUE(table.writing(id(1)));
    table.end_writing(id(1));
    EXPECT_FALSE(table.writing(id(1)));
    EXPECT_FALSE(table.writing(id(2)));
}

}  // namespace
}  // namespace plovarin
