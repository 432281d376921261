/*
 * Remembers which ids were saved and lets one caller at a time save under a given id. A caller
 * goes through claim(), then publish() on success or release() on failure; a waiter woken by
 * either looks the id up again before taking the claim itself. One mutex guards the records, their
 * order, the claims and the writer counts.
 */
#include "server/upload/published_files.h"

#include <algorithm>
#include <utility>

namespace plovarin {

// At least 1, so publish() never evicts the entry it has just added.
PublishedFiles::PublishedFiles(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

std::optional<PublishedFile> PublishedFiles::find(const std::string& id) const {
    std::lock_guard lock(m_);
    const auto it = published_.find(id);
    if (it == published_.end()) return std::nullopt;
    return file_of(it->second);
}

std::optional<PublishedFile> PublishedFiles::claim(const std::string& id) {
    std::unique_lock lock(m_);
    claim_released_.wait(lock, [&] { return !claimed_.contains(id); });
    if (const auto it = published_.find(id); it != published_.end()) return file_of(it->second);
    claimed_.insert(id);
    return std::nullopt;
}

void PublishedFiles::publish(const std::string& id, PublishedFile file) {
    {
        std::lock_guard lock(m_);
        // An id published again loses its old entry first, so it moves to the recent end.
        erase_locked(id);
        if (!last_folder_ || *last_folder_ != file.folder)
            last_folder_ = std::make_shared<const std::filesystem::path>(std::move(file.folder));
        const auto it =
            published_.emplace(id, Entry{std::move(file.name), file.size, last_folder_, order_.end()}).first;
        // The list points at the map's own key, whose address survives rehashing; the entry gets
        // its place only now because that key exists only once inserted.
        it->second.pos = order_.insert(order_.end(), &it->first);
        while (published_.size() > capacity_) erase_locked(*order_.front());
        claimed_.erase(id);
    }
    // Waiters for different ids share this condition, so waking just one could miss the right one.
    claim_released_.notify_all();
}

void PublishedFiles::release(const std::string& id) {
    {
        std::lock_guard lock(m_);
        claimed_.erase(id);
    }
    claim_released_.notify_all();
}

void PublishedFiles::forget(const std::string& id) {
    std::lock_guard lock(m_);
    erase_locked(id);
}

// `id` may be the table's own key: it is not used once its entry goes.
void PublishedFiles::erase_locked(const std::string& id) {
    const auto it = published_.find(id);
    if (it == published_.end()) return;
    // The list goes first: its iterator is stored in the map entry erased next.
    order_.erase(it->second.pos);
    published_.erase(it);
}

void PublishedFiles::begin_writing(const std::string& id) {
    std::lock_guard lock(m_);
    ++writers_[id];
}

void PublishedFiles::end_writing(const std::string& id) {
    std::lock_guard lock(m_);
    const auto it = writers_.find(id);
    // Several requests may write under one id; the entry goes with the last, so writing() need
    // only test that it is there.
    if (it != writers_.end() && --it->second <= 0) writers_.erase(it);
}

bool PublishedFiles::writing(const std::string& id) const {
    std::lock_guard lock(m_);
    return writers_.contains(id);
}

std::size_t PublishedFiles::size() const {
    std::lock_guard lock(m_);
    return published_.size();
}

}  // namespace plovarin
