#pragma once

// The connections the server keeps, and for how long. With the port forwarded the server is on
// the Internet, where strangers open connections all day and never show the token; they must
// never shut the phone out.
//
// - A connection has `token_deadline` from its opening to show the token (in its head, or in
//   the first form field of an upload), over its whole life: trickling bytes doesn't extend it.
//   One that showed the token has `head_deadline` for each next head.
// - A request body, token shown or not, must keep coming at `body_rate` bytes a second on
//   average from its start, once `body_grace` has passed: one that trickles slower is cut. Only
//   the client's time counts: while the server itself isn't reading (handing bytes over to a
//   slow disk), the clock stops. A link that stalls for a while mid-body is cut only when the
//   average since the body began falls below the rate. Idle keep-alive connections between
//   requests have no body; `head_deadline` holds them.
// - One address holds `per_address` connections at most, with the token or without, so no one
//   can take every place. A newcomer from an address holding that many takes the place of its
//   own address's oldest connection without the token, if that one has had `own_room_after`
//   to show it; otherwise it is turned away. So a scanner sharing the phone's address (a
//   carrier's) can't keep the phone out, and newcomers crowding in can't cut one another before
//   they had time to show the token.
// - The table holds `capacity` connections. When it is full, a newcomer takes the place of the
//   oldest connection without the token of the address holding the most of those, provided
//   that address holds at least two more than the newcomer's does; otherwise it is turned
//   away. Strangers crowding the table thus share it by address, and the phone, whose own
//   address holds few or none, always gets in. A connection that showed the token is never
//   made to leave for another. Each move takes a stranger's connection from a bigger holder to
//   a smaller one, so strangers coming back at once when cut can't set off an endless round of
//   it.
//
// A connection cut (deadline or eviction) has its socket shut down, which its own thread sees
// as the client leaving; it is counted out of the table at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace plovarin {

class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    using Handle = const void*;    // the library's connection
    using Socket = std::intptr_t;  // its socket, as the system knows it
    using Cut = std::function<void(Socket)>;
    using Now = std::function<Clock::time_point()>;

    struct Limits {
        std::size_t capacity = 256;
        std::size_t per_address = 16;
        std::chrono::milliseconds own_room_after{1000};
        std::chrono::milliseconds token_deadline{10000};
        std::chrono::milliseconds head_deadline{30000};
        std::uint64_t body_rate = 240;  // bytes a second; 0: no minimum
        std::chrono::milliseconds body_grace{5000};
    };

    // `cut` shuts a socket down; it is called with the table locked, before the connection's
    // socket can be closed and reused. `now` is the clock deadlines are read on.
    explicit ConnectionTable(Cut cut, Now now = &Clock::now) : cut_(std::move(cut)), now_(std::move(now)) {}
    ~ConnectionTable() { stop(); }
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    void set_limits(const Limits& limits);
    // The thread that cuts connections whose time is up.
    void start();
    // Ends that thread and forgets every connection.
    void stop();

    // A connection from `address` is offered: true when it may come in, after another was cut
    // to make room for it if need be. Connections are offered one at a time, each registered
    // (opened) before the next is offered.
    bool admit(const std::string& address);
    // A connection was taken: its first head, and the token, are due.
    void opened(Handle c, Socket s, std::string address);
    // A request ended: on a connection that showed the token the next head is due in turn; on
    // any other the first deadline still runs.
    void rearm(Handle c);
    // A head has arrived: with the token shown, the head deadline no longer runs.
    void disarm(Handle c);
    // A body begins: from now on it is held to the body rate.
    void body_begun(Handle c);
    // The server is busy with bytes already read (no more are read meanwhile): the body's
    // clock stops until body_read.
    void body_paused(Handle c);
    // The server is done with `bytes` more of the body and reads on: its clock runs again.
    void body_read(Handle c, std::uint64_t bytes);
    // The whole body has arrived (or the request ended): the rate no longer applies.
    void body_ended(Handle c);
    // The connection showed the token.
    void trust(Handle c);
    // The library is about to close the connection.
    void closed(Handle c);

    std::size_t size();
    // Cuts every connection whose time is up by `now`; the thread calls it when a deadline
    // comes.
    void cut_overdue();

private:
    struct Body {
        Clock::time_point start;      // when the client's clock began, pauses added
        Clock::time_point paused_at;  // the server is busy since then; max when reading
        std::uint64_t bytes = 0;
    };
    struct Entry {
        Socket socket;
        Clock::time_point due;    // the earliest of `limit` and the body's
        Clock::time_point limit;  // the token or head deadline; max when none runs
        Clock::time_point since;  // its opening
        std::uint64_t order;      // rank of its opening
        bool trusted = false;
        std::string address;
        std::optional<Body> body;
    };
    // Connections without the token of one address, oldest first.
    using Strangers = std::set<std::pair<std::uint64_t, Handle>>;

    void forget_stranger(Handle c, const Entry& e);
    void drop(std::map<Handle, Entry>::iterator it);
    void update_due(Entry& e);
    void run();

    Cut cut_;
    Now now_;
    Limits limits_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<Handle, Entry> entries_;
    std::map<std::string, Strangers> strangers_;
    std::map<std::string, std::size_t> held_;  // connections of each address
    std::uint64_t next_order_ = 0;
    Clock::time_point wake_ = Clock::time_point::max();  // when the thread looks next
    std::thread thread_;
    bool stopping_ = false;
};

}  // namespace plovarin
