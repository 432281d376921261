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
}

bool ConnectionTable::admit(const std::string& address) {
    std::lock_guard lock(m_);
    if (entries_.size() < limits_.capacity) return true;
    const auto own = strangers_.find(address);
    const std::size_t held = own == strangers_.end() ? 0 : own->second.size();
    // The address holding the most connections without the token; of two holding as many, the
    // one whose oldest came first.
    auto biggest = strangers_.end();
    for (auto it = strangers_.begin(); it != strangers_.end(); ++it) {
        if (biggest == strangers_.end() || it->second.size() > biggest->second.size() ||
            (it->second.size() == biggest->second.size() && *it->second.begin() < *biggest->second.begin()))
            biggest = it;
    }
    if (biggest == strangers_.end() || biggest->second.size() < held + 2) return false;
    const Handle victim = biggest->second.begin()->second;
    const auto e = entries_.find(victim);
    cut_(e->second.socket);
    forget_stranger(victim, e->second);
    entries_.erase(e);
    return true;
}

void ConnectionTable::opened(Handle c, Socket s, std::string address) {
    std::lock_guard lock(m_);
    if (const auto old = entries_.find(c); old != entries_.end()) {
        if (!old->second.trusted) forget_stranger(c, old->second);
        entries_.erase(old);
    }
    const std::uint64_t order = next_order_++;
    strangers_[address].emplace(order, c);
    Entry& e = entries_[c] = Entry{s, Clock::time_point::max(), order, false, std::move(address)};
    set_due(e, Clock::now() + limits_.token_deadline);
}

void ConnectionTable::rearm(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end() || !it->second.trusted) return;
    set_due(it->second, Clock::now() + limits_.head_deadline);
}

void ConnectionTable::disarm(Handle c) {
    std::lock_guard lock(m_);
    if (const auto it = entries_.find(c); it != entries_.end() && it->second.trusted)
        it->second.due = Clock::time_point::max();
}

void ConnectionTable::trust(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end() || it->second.trusted) return;
    forget_stranger(c, it->second);
    it->second.trusted = true;
    it->second.due = Clock::time_point::max();
}

void ConnectionTable::closed(Handle c) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(c);
    if (it == entries_.end()) return;  // already cut, and counted out then
    if (!it->second.trusted) forget_stranger(c, it->second);
    entries_.erase(it);
}

std::size_t ConnectionTable::size() {
    std::lock_guard lock(m_);
    return entries_.size();
}

void ConnectionTable::forget_stranger(Handle c, const Entry& e) {
    const auto a = strangers_.find(e.address);
    if (a == strangers_.end()) return;
    a->second.erase({e.order, c});
    if (a->second.empty()) strangers_.erase(a);
}

// The thread is woken only when a deadline comes before the one it waits for.
void ConnectionTable::set_due(Entry& e, Clock::time_point due) {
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
        const auto now = Clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.due <= now) {
                cut_(it->second.socket);
                if (!it->second.trusted) forget_stranger(it->first, it->second);
                it = entries_.erase(it);
            } else {
                next = std::min(next, it->second.due);
                ++it;
            }
        }
        wake_ = next;
        if (next == Clock::time_point::max())
            cv_.wait(lock);
        else
            cv_.wait_until(lock, next);
    }
}

}  // namespace plovarin
