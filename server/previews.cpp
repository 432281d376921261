#include "server/previews.h"

#include <algorithm>
#include <thread>

namespace plovarin {

namespace {

std::ptrdiff_t maker_count(unsigned makers) {
    if (makers == 0) makers = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::ptrdiff_t>(std::min(makers, 1024u));
}

bool same(const Previews::Key& a, const Previews::Key& b) {
    return a.name == b.name && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

}  // namespace

Previews::Previews(PreviewMaker maker, std::size_t cache_bytes, unsigned makers)
    : maker_(std::move(maker)), cache_bytes_(cache_bytes), slots_(maker_count(makers)) {}

std::optional<std::string> Previews::get(const std::filesystem::path& path, const Key& key) {
    if (!maker_) return std::nullopt;
    {
        std::lock_guard lock(m_);
        if (const auto found = by_name_.find(key.name); found != by_name_.end()) {
            if (same(found->second->key, key)) {
                lru_.splice(lru_.begin(), lru_, found->second);
                return found->second->jpeg;
            }
            // The file changed since: its old preview is of no use to anyone.
            bytes_ -= found->second->jpeg.size();
            lru_.erase(found->second);
            by_name_.erase(found);
        }
    }
    std::optional<std::string> jpeg;
    slots_.acquire();
    try {
        jpeg = maker_(path);
    } catch (...) {
        jpeg.reset();
    }
    slots_.release();
    if (jpeg && !jpeg->empty()) {
        put(key, *jpeg);
        return jpeg;
    }
    return std::nullopt;
}

void Previews::put(const Key& key, const std::string& jpeg) {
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
