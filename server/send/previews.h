#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/platform/file_info.h"

namespace plovarin {

// What a preview is made from: the picture's file, opened and found to be a regular file by the
// server, and the name it is listed under. The maker reads the descriptor from its start and
// leaves it open; it never opens the file again by its name, which may meanwhile stand for
// something else (a FIFO would hold it forever).
// The two sizes a picture is shown at: a card of the page's grid, and the page's viewer (a phone's
// whole screen, sharp at its density, far smaller than a camera's original).
enum class PreviewSize { CARD, SCREEN };

struct PreviewSource {
    int fd = -1;
    std::uint64_t size = 0;
    std::string_view name;
    PreviewSize wanted = PreviewSize::CARD;
};

// Turns a picture into a JPEG of the size `wanted`, or nothing when it can't. Given by the application (the
// server itself knows no image library); called on request threads, several at once.
using PreviewMaker = std::function<std::optional<std::string>(const PreviewSource&)>;

// What making the preview of `source` will hold in memory at its peak, told from the picture's
// header before anything is decoded (so it costs a few reads); nothing when the file is no
// picture the maker can read. Given by the application with the maker.
using PreviewCost = std::function<std::optional<std::uint64_t>(const PreviewSource&)>;

// The memory all makers at work may hold together. A picture whose decoding alone would need
// more gets no preview at once (the page shows its plain card); the others wait until their
// need fits. Chosen so that ordinary pictures never wait on memory while the program stays far
// below 1 GiB whatever the folder holds: a 12-megapixel photo takes 5 MiB as a baseline JPEG
// (about 40 MiB progressive, 23 MiB at the screen size), so one per core of a large PC fits,
// and a progressive picture of up to about 100 megapixels (its libjpeg coefficients, 3 bytes a
// pixel at 4:2:0) is still made, one or two at a time. A 12,000 × 12,000 progressive JPEG
// (some 440 MiB) is beyond it.
inline constexpr std::uint64_t PREVIEW_MEMORY_BUDGET = 384ull * 1024 * 1024;

// The makers' memory: the budget's bytes and the cost of each picture. No cost: every picture
// is free, and only the count bounds the makers.
struct PreviewBudget {
    PreviewCost cost;
    std::uint64_t bytes = PREVIEW_MEMORY_BUDGET;
};

// How long a request waits for one of the makers before it gives up: far longer than a queue
// of ordinary pictures takes, and a maker that never comes back (a file on a network share
// that stopped answering) then costs its own request only, not every later one.
inline constexpr std::chrono::milliseconds PREVIEW_MAKER_WAIT{20000};

// Previews of the send folder's pictures: made by the maker at most as many at once as the
// machine has cores (decoding is pure CPU work; more at once would only slow every phone down),
// and only while the memory their pictures need fits the budget (one huge picture needs what a
// hundred ordinary ones do), kept in caches bounded in bytes, one per size: the screen-sized ones
// (some 300 KiB each) never push out the cards' (some 20 KiB), which a grid asks for by the
// dozen. An entry belongs to a name, a size and one state of one file: a file changed under the
// same name makes its old previews go.
class Previews {
public:
    // `makers`: how many previews may be made at once (0: one per core). `screen_cache_bytes`:
    // the bound of the screen-sized ones' cache. `budget`: the memory the makers share.
    explicit Previews(PreviewMaker maker, std::size_t cache_bytes = 16 * 1024 * 1024, unsigned makers = 0,
                      std::chrono::milliseconds wait = PREVIEW_MAKER_WAIT,
                      std::size_t screen_cache_bytes = 32 * 1024 * 1024, PreviewBudget budget = {});

    bool enabled() const { return static_cast<bool>(maker_); }

    // The state of the file a preview was made from. The size and modification time alone
    // don't do: a picture rewritten with the same size and its time put back (cp -p, rsync)
    // would keep its old preview. Its identity and change time tell it.
    struct Key {
        std::string name;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::uint64_t device = 0;
        std::uint64_t file_id = 0;
        std::int64_t change_ns = 0;

        static Key of(std::string name, const platform::FileInfo& info);
        // The key as text: what the preview's entity tag is made of.
        std::string text() const;
        bool operator==(const Key&) const = default;
    };

    struct Result {
        enum Status {
            MADE,        // `jpeg` holds the preview
            IMPOSSIBLE,  // not a picture the maker can read
            BUSY,        // no maker (or not enough of the budget) came free in time
        } status = IMPOSSIBLE;
        std::string jpeg;
    };
    // The preview of the size `source.wanted` of the file `source`, known under `key`.
    Result get(const PreviewSource& source, const Key& key);

    // How many previews of a size the cache holds, and their bytes (tests, bench).
    std::size_t cached_count(PreviewSize size = PreviewSize::CARD) const;
    std::size_t cached_bytes(PreviewSize size) const;
    // The budget's bytes held by makers at work now, and the most ever held at once (tests).
    std::uint64_t reserved_bytes() const;
    std::uint64_t peak_reserved_bytes() const;

private:
    struct Entry {
        Key key;
        std::string jpeg;
    };
    // The previews of one size, most recently used first.
    struct Cache {
        std::size_t budget = 0;
        std::list<Entry> lru;
        std::unordered_map<std::string, std::list<Entry>::iterator> by_name;
        std::size_t bytes = 0;

        void drop(std::unordered_map<std::string, std::list<Entry>::iterator>::iterator found);
    };
    Cache& cache(PreviewSize size) { return size == PreviewSize::SCREEN ? screen_ : card_; }
    const Cache& cache(PreviewSize size) const { return size == PreviewSize::SCREEN ? screen_ : card_; }
    void put(Cache& cache, const Key& key, const std::string& jpeg);
    // Takes `need` bytes of the budget, waiting for them until `deadline`; false when they
    // didn't come free in time.
    bool reserve(std::uint64_t need, std::chrono::steady_clock::time_point deadline);
    void unreserve(std::uint64_t need);

    PreviewMaker maker_;
    std::chrono::milliseconds wait_;
    std::counting_semaphore<1024> slots_;
    PreviewBudget budget_;
    mutable std::mutex budget_m_;
    std::condition_variable budget_freed_;
    std::uint64_t reserved_ = 0;
    std::uint64_t peak_reserved_ = 0;

    mutable std::mutex m_;
    Cache card_;
    Cache screen_;
};

}  // namespace plovarin
