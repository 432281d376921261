#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

namespace plovarin {

// Copy of the status fields taken under one hold of the lock.
struct StatusSnapshot {
    bool server_running = false;
    bool transfer_in_progress = false;
    double last_ping_time = 0.0;
};

// What the request threads and the GUI thread share: the status fields under `_status_lock`,
// and the two folders, which requests copy whole at their start.
class SharedState {
public:
    StatusSnapshot snapshot() const;

    void set_server_running();
    void set_last_ping_time(double seconds);

    // Uploads that overlap each hold the transfer flag; it is down once the last one ends, so
    // the light never says "waiting" while a file is still being written.
    void begin_transfer();
    void end_transfer();
    // Keeps the flag up until `until` even with no transfer under way: a file sent in several
    // requests is one transfer, and the light must not go out in the gaps between them. Each
    // call replaces the previous time; one in the past lets the flag follow the transfers alone.
    void hold_transfer_until(std::chrono::steady_clock::time_point until);

    std::filesystem::path reception_folder() const;
    std::filesystem::path send_folder() const;
    void set_reception_folder(std::filesystem::path p);
    void set_send_folder(std::filesystem::path p);

    mutable std::mutex _status_lock;

private:
    bool server_running_ = false;
    double last_ping_time_ = 0.0;
    int transfers_ = 0;
    std::chrono::steady_clock::time_point transfer_hold_until_{};

    mutable std::mutex folders_lock_;
    std::filesystem::path reception_folder_;
    std::filesystem::path send_folder_;
};

// Holds the transfer flag up for its lifetime, however the holder ends.
class TransferGuard {
public:
    explicit TransferGuard(SharedState& state) : state_(state) { state_.begin_transfer(); }
    ~TransferGuard() { state_.end_transfer(); }
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

private:
    SharedState& state_;
};

}  // namespace plovarin
