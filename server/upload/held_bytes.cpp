#include "server/upload/held_bytes.h"

namespace plovarin {

void HeldBytes::add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end || end <= contiguous_) return;
    if (begin <= contiguous_) {
        contiguous_ = end;
        // The ranges it reaches join the contiguous bytes.
        auto it = ahead_.begin();
        while (it != ahead_.end() && it->begin <= contiguous_) {
            contiguous_ = std::max(contiguous_, it->end);
            ++it;
        }
        ahead_.erase(ahead_.begin(), it);
        return;
    }
    // The first range that ends where this one begins or later, and those it meets after it.
    auto first = std::lower_bound(ahead_.begin(), ahead_.end(), begin,
                                  [](const Range& r, std::uint64_t b) { return r.end < b; });
    auto last = first;
    while (last != ahead_.end() && last->begin <= end) {
        begin = std::min(begin, last->begin);
        end = std::max(end, last->end);
        ++last;
    }
    first = ahead_.erase(first, last);
    ahead_.insert(first, Range{begin, end});
}

void HeldBytes::clip(std::uint64_t size) {
    contiguous_ = std::min(contiguous_, size);
    while (!ahead_.empty() && ahead_.back().begin >= size) ahead_.pop_back();
    if (!ahead_.empty()) ahead_.back().end = std::min(ahead_.back().end, size);
}

}  // namespace plovarin
