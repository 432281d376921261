#include "server/http/connection_table.h"

#include <algorithm>

namespace plovarin {

void ConnectionTable::set_limits(const Limits& limits) {
    std::lock_guard lock(m_);
    limits_ = limits;
}

void ConnectionTable::start() {
    std::lock_guard lock(m_);
    if (thread_.joinable()) return;
    stopping_ = false;
    wake_ = Clock::time_point::max();
    thread_ = std::thread([this] { run(); });
}

void ConnectionTable::stop() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(m_);
    entries_.clear();
    strangers_.clear();
    held_.clear();
}

bool ConnectionTable::admit(const std::string& address) {
    std::lock_guard lock(m_);
    const auto own = strangers_.find(address);
    const std::size_t held = own == strangers_.end() ? 0 : own->second.size();
    if (const auto all = held_.find(address); all != held_.end() && all->second >= limits_.per_address) {
        // The address has its share: it makes room for itself, from a connection of its own
        // without the token that had its moment to show it, or stays out.
        if (held == 0) return false;
        const auto oldest = entries_.find(own->second.begin()->second);
        if (now_() - oldest->second.since < limits_.own_room_after) return false;
        drop(oldest);
        return true;
    }
    if (entries_.size() < limits_.capacity) return true;
    // The address holding the most connections without the token; of two holding as many, the
    // one whose oldest came first.
    auto biggest = strangers_.end();
    for (auto it = strangers_.begin(); it != strangers_.end(); ++it) {
        if (biggest == strangers_.end() || it->second.size() > biggest->second.size() ||
            (it->second.size() == biggest->second.size() && *it->second.begin() < *biggest->second.begin()))
            biggest = it;
    }
    if (biggest == strangers_.end() || biggest->second.size() < held + 2) return false;
    drop(entries_.find(biggest->second.begin()->second));
    return true;
}

void ConnectionTable::opened(Handle c, Socket s, std::string address) {
    std::lock_guard lock(m_);
    if (const auto old = entries_.find(c); old != entries_.end()) {
        if (!old->second.trusted) forget_stranger(c, old->second);
        if (--held_[old->second.address] == 0) held_.erase(old->second.address);
        entries_.erase(old);
    }
    const std::uint64_t order = next_order_++;
    strangers_[address].emplace(order, c);
    ++held_[address];
    const auto now = now_();
    Entry& e = entries_[c] =
        Entry{s, Clock::time_point::max(), now + limits_.token_deadline, now, order, false, std::move(address), {}};
    update_due(e);
}

void ConnectionTable::rearm(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end()) return;
    it->second.body.reset();
    if (it->second.trusted) it->second.limit = now_() + limits_.head_deadline;
    update_due(it->second);
}

void ConnectionTable::disarm(Handle c) {
    std::lock_guard lock(m_);
    if (const auto it = entries_.find(c); it != entries_.end() && it->second.trusted) {
        it->second.limit = Clock::time_point::max();
        update_due(it->second);
    }
}

void ConnectionTable::body_begun(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end()) return;
    it->second.body = Body{now_(), Clock::time_point::max(), 0};
    update_due(it->second);
}

void ConnectionTable::body_paused(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end() || !it->second.body || it->second.body->paused_at != Clock::time_point::max()) return;
    it->second.body->paused_at = now_();
    update_due(it->second);
}

void ConnectionTable::body_read(Handle c, std::uint64_t bytes) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end() || !it->second.body) return;
    Body& b = *it->second.body;
    if (b.paused_at != Clock::time_point::max()) {
        // The time the server was busy is the client's no more than its own.
        b.start += now_() - b.paused_at;
        b.paused_at = Clock::time_point::max();
    }
    b.bytes += bytes;
    update_due(it->second);
}

void ConnectionTable::body_ended(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end() || !it->second.body) return;
    it->second.body.reset();
    update_due(it->second);
}

void ConnectionTable::trust(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end() || it->second.trusted) return;
    forget_stranger(c, it->second);
    it->second.trusted = true;
    it->second.limit = Clock::time_point::max();
    update_due(it->second);
}

void ConnectionTable::closed(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end()) return;  // already cut, and counted out then
    if (!it->second.trusted) forget_stranger(c, it->second);
    if (--held_[it->second.address] == 0) held_.erase(it->second.address);
    entries_.erase(it);
}

std::size_t ConnectionTable::size() {
    std::lock_guard lock(m_);
    return entries_.size();
}

void ConnectionTable::cut_overdue() {
    std::lock_guard lock(m_);
    const auto now = now_();
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (it->second.due <= now) drop(it);
        it = next;
    }
}

void ConnectionTable::forget_stranger(Handle c, const Entry& e) {
    const auto a = strangers_.find(e.address);
    if (a == strangers_.end()) return;
    a->second.erase({e.order, c});
    if (a->second.empty()) strangers_.erase(a);
}

// Cuts a connection and counts it out.
void ConnectionTable::drop(std::map<Handle, Entry>::iterator it) {
    cut_(it->second.socket);
    if (!it->second.trusted) forget_stranger(it->first, it->second);
    if (const auto h = held_.find(it->second.address); h != held_.end() && --h->second == 0) held_.erase(h);
    entries_.erase(it);
}

// A body arriving at the rate has, at any moment, taken no longer than its bytes are worth at
// that rate (the grace at least): the connection is due when the client's clock passes that.
// The thread is woken only when a deadline comes before the one it waits for.
void ConnectionTable::update_due(Entry& e) {
    auto due = e.limit;
    if (e.body && e.body->paused_at == Clock::time_point::max() && limits_.body_rate > 0) {
        const Body& b = *e.body;
        // Microseconds the bytes are worth, capped at a century, so that no sum overflows.
        const std::uint64_t rate = limits_.body_rate;
        const std::uint64_t seconds = b.bytes / rate;
        const std::uint64_t century = 100ull * 365 * 24 * 3600;
        const std::uint64_t worth =
            seconds >= century ? century * 1000000 : seconds * 1000000 + b.bytes % rate * 1000000 / rate;
        const auto allowed = std::max<std::chrono::microseconds>(limits_.body_grace, std::chrono::microseconds(worth));
        due = std::min(due, b.start + allowed);
    }
    e.due = due;
    if (due < wake_) {
        wake_ = due;
        cv_.notify_all();
    }
}

void ConnectionTable::run() {
    std::unique_lock lock(m_);
    while (!stopping_) {
        auto next = Clock::time_point::max();
        const auto now = now_();
        for (auto it = entries_.begin(); it != entries_.end();) {
            const auto following = std::next(it);
            if (it->second.due <= now)
                drop(it);
            else
                next = std::min(next, it->second.due);
            it = following;
        }
        wake_ = next;
        if (next == Clock::time_point::max())
            cv_.wait(lock);
        else
            cv_.wait_until(lock, next);
    }
}

}  // namespace plovarin
