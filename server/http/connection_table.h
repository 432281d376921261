#pragma once

// The connections the server keeps, and for how long. With the port forwarded the server is on
// the Internet, where strangers open connections all day and never show the token; they must
// never shut the phone out.
//
// - A connection has `token_deadline` from its opening to show the token (in its head, or in
//   the first form field of an upload), over its whole life: trickling bytes doesn't extend it.
//   One that showed the token has `head_deadline` for each next head, and its bodies take as
//   long as they need while they keep moving.
// - The table holds `capacity` connections. When it is full, a newcomer takes the place of the
//   oldest connection without the token of the address holding the most of those, provided
//   that address holds at least two more than the newcomer's does; otherwise it is turned
//   away. Strangers crowding the table thus share it by address, and the phone, whose own
//   address holds few or none, always gets in. A connection that showed the token is never
//   made to leave. Each move takes a stranger's connection from a bigger holder to a smaller
//   one, so strangers coming back at once when cut can't set off an endless round of it.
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

    struct Limits {
        std::size_t capacity = 256;
        std::chrono::milliseconds token_deadline{10000};
        std::chrono::milliseconds head_deadline{30000};
    };

    // `cut` shuts a socket down; it is called with the table locked, before the connection's
    // socket can be closed and reused.
    explicit ConnectionTable(Cut cut) : cut_(std::move(cut)) {}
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
    // A head has arrived: with the token shown, a body may take as long as it needs.
    void disarm(Handle c);
    // The connection showed the token.
    void trust(Handle c);
    // The library is about to close the connection.
    void closed(Handle c);

    std::size_t size();

private:
    struct Entry {
        Socket socket;
        Clock::time_point due;
        std::uint64_t order;  // rank of its opening
        bool trusted = false;
        std::string address;
    };
    // Connections without the token of one address, oldest first.
    using Strangers = std::set<std::pair<std::uint64_t, Handle>>;

    void forget_stranger(Handle c, const Entry& e);
    void set_due(Entry& e, Clock::time_point due);
    void run();

    Cut cut_;
    Limits limits_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<Handle, Entry> entries_;
    std::map<std::string, Strangers> strangers_;
    std::uint64_t next_order_ = 0;
    Clock::time_point wake_ = Clock::time_point::max();  // when the thread looks next
    std::thread thread_;
    bool stopping_ = false;
};

}  // namespace plovarin
