#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <unordered_map>

namespace plovarin {

// Turns a picture file into a small JPEG, or nothing when it can't. Given by the application
// (the server itself knows no image library); called on request threads, several at once.
using PreviewMaker = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Previews of the send folder's pictures: made by the maker at most as many at once as the
// machine has cores (decoding is pure CPU work; more at once would only slow every phone down
// and multiply the memory), kept in a cache bounded in bytes. An entry belongs to a name, a size
// and a modification time: a file changed under the same name makes its old preview go.
class Previews {
public:
    // `makers`: how many previews may be made at once (0: one per core).
    explicit Previews(PreviewMaker maker, std::size_t cache_bytes = 16 * 1024 * 1024, unsigned makers = 0);

    bool enabled() const { return static_cast<bool>(maker_); }

    struct Key {
        std::string name;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
    };
    // The preview of `path`, known under `key`; nothing when it can't be made.
    std::optional<std::string> get(const std::filesystem::path& path, const Key& key);

    // How many previews the cache holds and their bytes (tests, bench).
    std::size_t cached_count() const;

private:
    struct Entry {
        Key key;
        std::string jpeg;
    };
    void put(const Key& key, const std::string& jpeg);

    PreviewMaker maker_;
    std::size_t cache_bytes_;
    std::counting_semaphore<1024> slots_;

    mutable std::mutex m_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_name_;
    std::size_t bytes_ = 0;
};

}  // namespace plovarin
