// Who gets in when strangers crowd the server, who makes room, and when a connection's time is
// up. The table is driven directly, each "connection" a number standing for its socket; what
// it shuts down is recorded.

#include "server/http/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plovarin {
namespace {

using namespace std::chrono_literals;

class Connections : public ::testing::Test {
protected:
    Connections() {
        ConnectionTable::Limits limits;
        limits.capacity = 12;
        limits.token_deadline = 60s;
        limits.head_deadline = 60s;
        table.set_limits(limits);
    }

    // Offers a connection from `address`; registers it when taken. Its socket number is returned,
    // or -1 when it was turned away.
    ConnectionTable::Socket offer(const std::string& address) {
        if (!table.admit(address)) return -1;
        const ConnectionTable::Socket s = next_socket++;
        table.opened(handle(s), s, address);
        from[s] = address;
        return s;
    }
    static ConnectionTable::Handle handle(ConnectionTable::Socket s) {
        return reinterpret_cast<ConnectionTable::Handle>(static_cast<std::uintptr_t>(s) + 1);
    }
    std::vector<ConnectionTable::Socket> take_cuts() {
        std::lock_guard lock(m);
        return std::exchange(cut, {});
    }

    std::mutex m;
    std::vector<ConnectionTable::Socket> cut;
    // The table's clock: real time unless a test moves it by hand (`now` set).
    std::optional<ConnectionTable::Clock::time_point> now;
    ConnectionTable table{[this](ConnectionTable::Socket s) {
                              std::lock_guard lock(m);
                              cut.push_back(s);
                          },
                          [this] { return now ? *now : ConnectionTable::Clock::now(); }};
    ConnectionTable::Socket next_socket = 0;
    std::map<ConnectionTable::Socket, std::string> from;
};

TEST_F(Connections, AFullTableMakesRoomForANewAddressAtTheBiggestHoldersExpense) {
    // 8 from A, then 4 from B: full.
    for (int i = 0; i < 8; ++i) ASSERT_GE(offer("A"), 0);
    for (int i = 0; i < 4; ++i) ASSERT_GE(offer("B"), 0);
    EXPECT_TRUE(take_cuts().empty());
    EXPECT_EQ(table.size(), 12u);

    // The phone: A's oldest makes room.
    EXPECT_GE(offer("phone"), 0);
    EXPECT_EQ(take_cuts(), std::vector<ConnectionTable::Socket>{0});
    EXPECT_EQ(table.size(), 12u);

    // A, the biggest holder, can't push anyone out; B, holding 4 to A's 7, takes A's next
    // oldest.
    EXPECT_EQ(offer("A"), -1);
    EXPECT_TRUE(take_cuts().empty());
    EXPECT_GE(offer("B"), 0);
    EXPECT_EQ(take_cuts(), std::vector<ConnectionTable::Socket>{1});
}

TEST_F(Connections, ConnectionsThatShowedTheTokenAreNeverMadeToLeave) {
    std::vector<ConnectionTable::Socket> phone;
    for (int i = 0; i < 12; ++i) {
        phone.push_back(offer("phone"));
        table.trust(handle(phone.back()));
    }
    EXPECT_EQ(offer("stranger"), -1);
    EXPECT_EQ(offer("phone"), -1);
    EXPECT_TRUE(take_cuts().empty());

    // One closes: its place is free again.
    table.closed(handle(phone.front()));
    EXPECT_GE(offer("stranger"), 0);
    // The stranger alone may be made to leave, and only for an address holding two fewer.
    EXPECT_EQ(offer("other"), -1);
    EXPECT_TRUE(take_cuts().empty());
}

// Strangers from five addresses come back at once whenever they are cut or turned away: the
// moves settle instead of going round for ever (12 places don't share evenly among five), and
// the phone still gets in afterwards.
TEST_F(Connections, StrangersComingBackAtOnceSettle) {
    std::deque<std::string> waiting;
    for (int i = 0; i < 50; ++i) waiting.push_back(i < 30 ? "A" : std::string(1, static_cast<char>('B' + i % 4)));
    int cuts = 0;
    int offers = 0;
    int last_cut_at = 0;
    for (; offers < 2000 && !waiting.empty(); ++offers) {
        const std::string who = waiting.front();
        waiting.pop_front();
        offer(who);  // taken or turned away, it is offered again later
        waiting.push_back(who);
        for (const auto s : take_cuts()) {
            ++cuts;
            last_cut_at = offers;
            waiting.push_back(from.at(s));
        }
    }
    EXPECT_EQ(table.size(), 12u);
    // Nothing moves any more long before the end: shares differ by one at most.
    EXPECT_LT(last_cut_at, 500) << cuts << " cuts";
    EXPECT_LT(cuts, 100);

    EXPECT_GE(offer("phone"), 0);
    EXPECT_EQ(take_cuts().size(), 1u);
}

// A stranger has the token deadline over its whole life; one that showed the token is held to
// the head deadline only between its requests.
TEST_F(Connections, StrangersAreCutWhenTheirTimeIsUp) {
    ConnectionTable::Limits limits;
    limits.capacity = 12;
    limits.token_deadline = 200ms;
    limits.head_deadline = 60s;
    table.set_limits(limits);
    table.start();
    const auto stranger = offer("A");
    const auto phone = offer("A");
    table.trust(handle(phone));
    table.disarm(handle(phone));

    std::vector<ConnectionTable::Socket> seen;
    for (int i = 0; i < 100 && seen.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        seen = take_cuts();
    }
    EXPECT_EQ(seen, std::vector<ConnectionTable::Socket>{stranger});
    // Counted out at once; the library's own notice of the closing changes nothing then.
    EXPECT_EQ(table.size(), 1u);
    table.closed(handle(stranger));
    EXPECT_EQ(table.size(), 1u);
    table.rearm(handle(phone));
    table.stop();
}

// A body must keep coming at the rate on average after the grace, token shown or not; only
// the client's time counts, and a connection between requests has no body to hold to it.
TEST_F(Connections, BodiesTooSlowOnAverageAreCut) {
    ConnectionTable::Limits limits;
    limits.capacity = 12;
    limits.token_deadline = 1h;
    limits.head_deadline = 1h;
    limits.body_rate = 240;
    limits.body_grace = 5s;
    table.set_limits(limits);
    now = ConnectionTable::Clock::time_point{} + 1h;

    struct Step {
        std::chrono::milliseconds after;  // since the step before
        std::uint64_t bytes;              // arrived meanwhile
        bool busy = false;                // the server was busy with them meanwhile, reading nothing
    };
    struct Case {
        const char* what;
        bool token;
        std::vector<Step> steps;
        bool cut;
    };
    const Case cases[] = {
        {"a byte every 10 s, with the token", true, {{1s, 200}, {3s, 1}, {3s, 1}}, true},
        {"a byte every 10 s, without", false, {{1s, 200}, {3s, 1}, {3s, 1}}, true},
        {"a byte every second within the grace", true, {{1s, 1}, {1s, 1}, {1s, 1}, {1s, 1}, {900ms, 1}}, false},
        {"4 KiB a second for a minute", true, std::vector<Step>(60, Step{1s, 4096}), false},
        // 24,000 bytes are worth 100 s at 240 bytes a second: the link may stall until then.
        {"a stall within what was sent", true, {{1s, 24000}, {98s, 0}}, false},
        {"a stall past what was sent", true, {{1s, 24000}, {98s, 0}, {2s, 0}}, true},
        // A minute of disk write: not the client's time.
        {"the server busy for a minute", true, {{1s, 2000}, {60s, 2000, true}, {1s, 0}}, false},
        {"then the client gone quiet", true, {{1s, 2000}, {60s, 2000, true}, {16s, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = offer("phone");
        ASSERT_GE(s, 0);
        if (c.token) table.trust(handle(s));
        table.disarm(handle(s));
        table.body_begun(handle(s));
        std::vector<ConnectionTable::Socket> cuts;
        for (const Step& step : c.steps) {
            if (step.busy) table.body_paused(handle(s));
            *now += step.after;
            table.cut_overdue();
            cuts = take_cuts();
            if (!cuts.empty()) break;
            table.body_read(handle(s), step.bytes);
        }
        table.cut_overdue();
        for (const auto more : take_cuts()) cuts.push_back(more);
        EXPECT_EQ(cuts, c.cut ? std::vector<ConnectionTable::Socket>{s} : std::vector<ConnectionTable::Socket>{});
        table.closed(handle(s));
    }

    // Between requests a connection has no body: it waits for its next head, however long.
    const auto s = offer("phone");
    table.trust(handle(s));
    table.disarm(handle(s));
    table.body_begun(handle(s));
    table.body_read(handle(s), 100);
    table.body_ended(handle(s));
    *now += 10min;
    table.cut_overdue();
    EXPECT_TRUE(take_cuts().empty());
    table.rearm(handle(s));
    *now += 2h;
    table.cut_overdue();
    EXPECT_EQ(take_cuts(), std::vector<ConnectionTable::Socket>{s});
}

// One address can't hold every place, with the token or without; at its share it makes room
// from its own connections without the token, never from another's.
TEST_F(Connections, OneAddressHoldsItsShareAtMost) {
    ConnectionTable::Limits limits;
    limits.capacity = 12;
    limits.per_address = 4;
    limits.own_room_after = 1s;
    limits.token_deadline = 60s;
    limits.head_deadline = 60s;
    table.set_limits(limits);
    now = ConnectionTable::Clock::time_point{} + 1h;

    std::vector<ConnectionTable::Socket> a;
    for (int i = 0; i < 4; ++i) {
        a.push_back(offer("A"));
        ASSERT_GE(a.back(), 0);
        table.trust(handle(a.back()));
    }
    EXPECT_EQ(offer("A"), -1);
    EXPECT_TRUE(take_cuts().empty());
    EXPECT_GE(offer("phone"), 0);

    // B's strangers: its fifth takes the place of its oldest, once that one had its moment to
    // show the token.
    std::vector<ConnectionTable::Socket> b;
    for (int i = 0; i < 4; ++i) b.push_back(offer("B"));
    EXPECT_EQ(offer("B"), -1);
    *now += 1s;
    EXPECT_GE(offer("B"), 0);
    EXPECT_EQ(take_cuts(), std::vector<ConnectionTable::Socket>{b.front()});

    // A place freed is A's again.
    table.closed(handle(a.front()));
    EXPECT_GE(offer("A"), 0);
    EXPECT_EQ(table.size(), 4u + 1u + 4u);
}

}  // namespace
}  // namespace plovarin
