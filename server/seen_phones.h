#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace plovarin {

// One address the page's heartbeat came from in this run.
struct SeenPhone {
    std::string address;     // "192.168.1.23"
    std::string summary;     // its browser in a few words, from the last heartbeat
    double last_seen = 0.0;  // seconds since the Unix epoch
};

// The phones whose page beat the heartbeat since the start: written by request threads, read
// by the window's status light.
class SeenPhones {
public:
    // Notes a heartbeat from `address` at `now`; true when that address had never been heard.
    bool heard(const std::string& address, const std::string& summary, double now);
    // Those heard less than `window` seconds before `now`, in the order they were first heard.
    std::vector<SeenPhone> recent(double now, double window) const;

private:
    mutable std::mutex lock_;
    std::vector<SeenPhone> phones_;
};

}  // namespace plovarin
