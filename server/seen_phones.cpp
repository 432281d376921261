/*
 * Keeps one record per address in a vector searched from the front; both methods hold the lock for
 * their whole length.
 */
#include "server/seen_phones.h"

namespace plovarin {

bool SeenPhones::heard(const std::string& address, const std::string& summary, double now) {
    std::lock_guard lock(lock_);
    for (SeenPhone& p : phones_) {
        if (p.address != address) continue;
        p.summary = summary;
        p.last_seen = now;
        return false;
    }
    phones_.push_back({address, summary, now});
    return true;
}

std::vector<SeenPhone> SeenPhones::recent(double now, double window) const {
    std::lock_guard lock(lock_);
    std::vector<SeenPhone> out;
    // The comparison is strict: with a window of 10, a phone last heard exactly 10 seconds ago is
    // left out.
    for (const SeenPhone& p : phones_)
        if (now - p.last_seen < window) out.push_back(p);
    return out;
}

}  // namespace plovarin
