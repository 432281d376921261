/*
 * Keeps the server's status and its two folders behind two separate mutexes, so a folder change
 * doesn't hold up a status reader. A method takes one lock for its whole body and calls no other
 * method, so the two locks are not nested. The transfer flag isn't stored: snapshot() works it out
 * from the counter and the hold time.
 */
#include "core/shared_state.h"

namespace plovarin {

StatusSnapshot SharedState::snapshot() const {
    std::lock_guard lock(_status_lock);
    // The hold runs out by itself, since the clock is read again at each snapshot; no timer has to
    // lower the flag.
    const bool held = std::chrono::steady_clock::now() < transfer_hold_until_;
    return {server_running_, transfers_ > 0 || held, last_ping_time_};
}

void SharedState::set_server_running() {
    std::lock_guard lock(_status_lock);
    server_running_ = true;
}

void SharedState::set_last_ping_time(double seconds) {
    std::lock_guard lock(_status_lock);
    last_ping_time_ = seconds;
}

void SharedState::begin_transfer() {
    std::lock_guard lock(_status_lock);
    ++transfers_;
}

void SharedState::end_transfer() {
    std::lock_guard lock(_status_lock);
    // Must match one earlier begin_transfer(), as TransferGuard ensures: with two uploads the
    // count goes 2, 1, 0 and the flag falls at 0.
    --transfers_;
}

void SharedState::hold_transfer_until(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(_status_lock);
    transfer_hold_until_ = until;
}

std::filesystem::path SharedState::reception_folder() const {
    std::lock_guard lock(folders_lock_);
    return reception_folder_;
}

std::filesystem::path SharedState::send_folder() const {
    std::lock_guard lock(folders_lock_);
    return send_folder_;
}

void SharedState::set_reception_folder(std::filesystem::path p) {
    std::lock_guard lock(folders_lock_);
    reception_folder_ = std::move(p);
}

void SharedState::set_send_folder(std::filesystem::path p) {
    std::lock_guard lock(folders_lock_);
    send_folder_ = std::move(p);
}

}  // namespace plovarin
