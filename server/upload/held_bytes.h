#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plovarin {

// The bytes of a file sent in slices that are on the disk: every byte from 0 up to
// contiguous(), and a few ranges further on, kept in order, apart and not touching.
class HeldBytes {
public:
    struct Range {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;  // past the last byte
    };

    std::uint64_t contiguous() const { return contiguous_; }
    // The end of the furthest byte held.
    std::uint64_t furthest() const { return ahead_.empty() ? contiguous_ : ahead_.back().end; }
    // How many ranges are held past the contiguous bytes.
    std::size_t ranges_ahead() const { return ahead_.size(); }

    // [begin, end) is on the disk now: merged with the ranges it meets, the contiguous bytes
    // carried across those that now follow them.
    void add(std::uint64_t begin, std::uint64_t end);
    // The disk holds only `size` bytes: whatever lies past them is no longer held.
    void clip(std::uint64_t size);
    void clear() {
        contiguous_ = 0;
        ahead_.clear();
    }

    // Calls f(begin, end) for each part of [begin, end) not held yet, in order.
    template <typename F>
    void for_each_missing(std::uint64_t begin, std::uint64_t end, F&& f) const {
        begin = std::max(begin, contiguous_);
        for (const Range& r : ahead_) {
            if (begin >= end) return;
            if (r.end <= begin) continue;
            if (r.begin >= end) break;
            if (r.begin > begin) f(begin, r.begin);
            begin = r.end;
        }
        if (begin < end) f(begin, end);
    }

private:
    std::uint64_t contiguous_ = 0;
    std::vector<Range> ahead_;  // each begins past contiguous_
};

}  // namespace plovarin
