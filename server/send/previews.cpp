#include "server/send/previews.h"

#include <algorithm>
#include <thread>

namespace plovarin {

namespace {

std::ptrdiff_t maker_count(unsigned makers) {
    if (makers == 0) makers = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::ptrdiff_t>(std::min(makers, 1024u));
}

}  // namespace

Previews::Key Previews::Key::of(std::string name, const platform::FileInfo& info) {
    return Key{std::move(name), info.size, info.mtime_ns, info.device, info.file_id, info.change_ns};
}

std::string Previews::Key::text() const {
    return name + '\n' + std::to_string(size) + '\n' + std::to_string(mtime_ns) + '\n' + std::to_string(device) + '\n' +
           std::to_string(file_id) + '\n' + std::to_string(change_ns);
}

Previews::Previews(PreviewMaker maker, std::size_t cache_bytes, unsigned makers, std::chrono::milliseconds wait,
                   std::size_t screen_cache_bytes, PreviewBudget budget)
    : maker_(std::move(maker)), wait_(wait), slots_(maker_count(makers)), budget_(std::move(budget)) {
    card_.budget = cache_bytes;
    screen_.budget = screen_cache_bytes;
}

void Previews::Cache::drop(std::unordered_map<std::string, std::list<Entry>::iterator>::iterator found) {
    bytes -= found->second->jpeg.size();
    lru.erase(found->second);
    by_name.erase(found);
}

Previews::Result Previews::get(const PreviewSource& source, const Key& key) {
    if (!maker_) return {};
    Cache& kept = cache(source.wanted);
    {
        std::lock_guard lock(m_);
        if (const auto found = kept.by_name.find(key.name); found != kept.by_name.end()) {
            if (found->second->key == key) {
                kept.lru.splice(kept.lru.begin(), kept.lru, found->second);
                return {Result::MADE, found->second->jpeg};
            }
            // The file changed since: its old preview is of no use to anyone.
            kept.drop(found);
        }
    }
    // An empty file holds no picture; and some files the system makes up look empty and keep
    // their reader waiting (Linux's /proc/kmsg).
    if (source.size == 0) return {};
    std::uint64_t need = 0;
    if (budget_.cost) {
        std::optional<std::uint64_t> cost;
        try {
            cost = budget_.cost(source);
        } catch (...) {
            cost.reset();
        }
        // Not a picture, or one that no budget here could decode: the plain card, at once,
        // without touching the pixels.
        if (!cost || *cost > budget_.bytes) return {};
        need = *cost;
    }
    // The memory first, then a core: a huge picture waiting for its memory must not hold a
    // core that ordinary ones could use meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    if (!reserve(need, deadline)) return {Result::BUSY, {}};
    if (!slots_.try_acquire_until(deadline)) {
        unreserve(need);
        return {Result::BUSY, {}};
    }
    std::optional<std::string> jpeg;
    try {
        jpeg = maker_(source);
    } catch (...) {
        jpeg.reset();
    }
    slots_.release();
    unreserve(need);
    if (!jpeg || jpeg->empty()) return {};
    put(kept, key, *jpeg);
    return {Result::MADE, std::move(*jpeg)};
}

void Previews::put(Cache& kept, const Key& key, const std::string& jpeg) {
    if (jpeg.size() > kept.budget) return;
    std::lock_guard lock(m_);
    // Made twice at once by two requests: keep the newer.
    if (const auto found = kept.by_name.find(key.name); found != kept.by_name.end()) kept.drop(found);
    kept.lru.push_front(Entry{key, jpeg});
    kept.by_name[key.name] = kept.lru.begin();
    kept.bytes += jpeg.size();
    while (kept.bytes > kept.budget && !kept.lru.empty()) kept.drop(kept.by_name.find(kept.lru.back().key.name));
}

bool Previews::reserve(std::uint64_t need, std::chrono::steady_clock::time_point deadline) {
    if (need == 0) return true;
    std::unique_lock lock(budget_m_);
    if (!budget_freed_.wait_until(lock, deadline, [&] { return reserved_ + need <= budget_.bytes; })) return false;
    reserved_ += need;
    peak_reserved_ = std::max(peak_reserved_, reserved_);
    return true;
}

void Previews::unreserve(std::uint64_t need) {
    if (need == 0) return;
    {
        std::lock_guard lock(budget_m_);
        reserved_ -= need;
    }
    // Any of the waiting may fit now, not only the first.
    budget_freed_.notify_all();
}

std::uint64_t Previews::reserved_bytes() const {
    std::lock_guard lock(budget_m_);
    return reserved_;
}

std::uint64_t Previews::peak_reserved_bytes() const {
    std::lock_guard lock(budget_m_);
    return peak_reserved_;
}

std::size_t Previews::cached_count(PreviewSize size) const {
    std::lock_guard lock(m_);
    return cache(size).lru.size();
}

std::size_t Previews::cached_bytes(PreviewSize size) const {
    std::lock_guard lock(m_);
    return cache(size).bytes;
}

}  // namespace plovarin
