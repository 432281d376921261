/*
 * Serves a preview from memory when the stored key equals the requested one, and otherwise runs
 * the maker and stores what it returns. The mutex covers the list, the name index and the byte
 * total, which must change together. It is not held while a request waits for a slot or makes a
 * picture, so cached previews stay quick to fetch.
 */
#include "server/previews.h"

#include <algorithm>
#include <thread>

namespace plovarin {

namespace {

std::ptrdiff_t maker_count(unsigned makers) {
    // hardware_concurrency() may return 0, and with no slots every request would end BUSY.
    if (makers == 0) makers = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::ptrdiff_t>(std::min(makers, 1024u));
}

}  // namespace

Previews::Key Previews::Key::of(std::string name, const platform::FileInfo& info) {
    return Key{std::move(name), info.size, info.mtime_ns, info.device, info.file_id, info.change_ns};
}

std::string Previews::Key::text() const {
    // Line breaks keep neighbouring numbers apart: 1 then 23 can't read as 12 then 3.
    return name + '\n' + std::to_string(size) + '\n' + std::to_string(mtime_ns) + '\n' + std::to_string(device) + '\n' +
           std::to_string(file_id) + '\n' + std::to_string(change_ns);
}

Previews::Previews(PreviewMaker maker, std::size_t cache_bytes, unsigned makers, std::chrono::milliseconds wait)
    : maker_(std::move(maker)), cache_bytes_(cache_bytes), wait_(wait), slots_(maker_count(makers)) {}

Previews::Result Previews::get(const PreviewSource& source, const Key& key) {
    if (!maker_) return {};
    {
        std::lock_guard lock(m_);
        if (const auto found = by_name_.find(key.name); found != by_name_.end()) {
            if (found->second->key == key) {
                // splice moves the node without invalidating its iterator, so by_name_ needs no
                // update.
                lru_.splice(lru_.begin(), lru_, found->second);
                return {Result::MADE, found->second->jpeg};
            }
            // The file changed since: its old preview is of no use to anyone.
            bytes_ -= found->second->jpeg.size();
            lru_.erase(found->second);
            by_name_.erase(found);
        }
    }
    // An empty file holds no picture; and some files the system makes up look empty and keep
    // their reader waiting (Linux's /proc/kmsg).
    if (source.size == 0) return {};
    if (!slots_.try_acquire_for(wait_)) return {Result::BUSY, {}};
    std::optional<std::string> jpeg;
    try {
        jpeg = maker_(source);
    } catch (...) {
        jpeg.reset();
    }
    slots_.release();
    // Failures aren't cached: the next request tries the maker again.
    if (!jpeg || jpeg->empty()) return {};
    put(key, *jpeg);
    return {Result::MADE, std::move(*jpeg)};
}

void Previews::put(const Key& key, const std::string& jpeg) {
    // Such an entry would push out all the others, then itself.
    if (jpeg.size() > cache_bytes_) return;
    std::lock_guard lock(m_);
    if (const auto found = by_name_.find(key.name); found != by_name_.end()) {
        // Made twice at once by two requests: keep the newer.
        bytes_ -= found->second->jpeg.size();
        lru_.erase(found->second);
        by_name_.erase(found);
    }
    lru_.push_front(Entry{key, jpeg});
    by_name_[key.name] = lru_.begin();
    bytes_ += jpeg.size();
    // With room for 100 bytes, adding 40 to 60 (oldest) and 30 gives 130; dropping the 60 leaves
    // 70.
    while (bytes_ > cache_bytes_ && !lru_.empty()) {
        bytes_ -= lru_.back().jpeg.size();
        by_name_.erase(lru_.back().key.name);
        lru_.pop_back();
    }
}

std::size_t Previews::cached_count() const {
    std::lock_guard lock(m_);
    return lru_.size();
}

}  // namespace plovarin
