// Who gets in when strangers crowd the server, who makes room, and when a connection's time is
// up. The table is driven directly, each "connection" a number standing for its socket; what
// it shuts down is recorded.

#include "server/http/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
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
    ConnectionTable table{[this](ConnectionTable::Socket s) {
        std::lock_guard lock(m);
        cut.push_back(s);
    }};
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

}  // namespace
}  // namespace plovarin
