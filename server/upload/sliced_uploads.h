#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http/http.h"

namespace plovarin {

struct ServerContext;
struct SlicedUpload;

// What a slice request says before its file part: which upload, where this slice goes in it.
struct SliceFields {
    std::string upload_id;
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    bool ahead = false;  // the slice may be kept past the bytes held (field `ahead` = 1)
    std::string client_name;
    std::optional<std::chrono::system_clock::time_point> mtime;
};

// The bytes of one slice request, between its file part's head and its end.
class SliceReceiver {
public:
    virtual ~SliceReceiver() = default;
    enum class Fed { MORE, REFUSED, CUT };
    // MORE: go on. REFUSED: the rest is of no use, answer() tells why. CUT: this request lost
    // its upload to a newer one; it ends at once.
    virtual Fed data(const char* bytes, std::size_t size) = 0;
    // The part ended where a form part ends: the slice is held, the file maybe published.
    virtual Response end() = 0;
    // The request ends short: the upload holds what it held before this slice, returned.
    virtual std::uint64_t abort() = 0;
    // The answer after REFUSED.
    virtual Response answer() = 0;
};

// Files sent in several requests and not finished yet, shared by the requests that carry them.
//
// Each upload's bytes wait in a hidden temporary file. What it holds is what complete slices
// brought: every byte from 0 up to its held offset (the answers' `received`), and, for a client
// that sends several slices at once, a few ranges further on. Nothing counts as held that the
// file itself doesn't hold, checked at each request: a file removed by someone else means
// starting again from 0, a file cut short holds only up to its end.
//
// A slice is written at its place by the request that brings it, and counts once complete; a
// request that ends short adds nothing. A request becomes a writer at its first byte, which
// must be free: where another writer has brought bytes and sent some a moment ago, the
// newcomer is refused; one silent longer than that is taken for gone, loses its place to the
// newcomer and is cut at its next byte. A writer whose bytes run into those of another that is
// live is refused there. Bytes already held are never written again: those a slice brings
// again are read and dropped.
//
// A slice begins at the held offset, or wholly before it (a replay, answered with what is
// held). Only when its request says `ahead` may it begin past the held offset, at most 128 MiB
// past it and with at most 16 slices held or being written there, so a client makes neither a
// huge sparse file nor a long list; or begin before the held offset and run past it, bringing
// its new bytes. Any other slice is refused with `received`. A client that sends one slice at a
// time never meets any of this and gets the answers it always had.
//
// When the bytes held from 0 reach the total, the request that brought the last of them
// publishes the file in the reception folder of that moment; a published upload answers a
// replay of any slice as it did its last, and an upload id reused for other bytes starts from 0.
//
// Unfinished uploads are found by id and kept in the order of their last activity: those idle
// for a day go, a few at each call of sweep(), and beyond `max_unfinished` the longest idle
// goes to make room, its hidden file with it, passing over those being written.
class SlicedUploads {
public:
    explicit SlicedUploads(std::size_t max_unfinished = 1000);
    // The hidden files of uploads still unfinished go: no later run can take them up.
    ~SlicedUploads();
    SlicedUploads(const SlicedUploads&) = delete;
    SlicedUploads& operator=(const SlicedUploads&) = delete;

    // The slice of `fields` begins. Nothing, with `refusal` set, when the request ends here.
    std::unique_ptr<SliceReceiver> begin(const ServerContext& ctx, const SliceFields& fields, Response& refusal);

    // Gives up a few of the uploads idle for a day, and forgets published ones as old; nothing
    // when another request holds the table at the moment.
    void sweep(const ServerContext& ctx);

    std::size_t unfinished_count();

    // The bytes held from the start of the unfinished upload `id`, as a slice asking where
    // things stand would be told; nothing when there is no such upload (or it is published).
    std::optional<std::uint64_t> unfinished_received(const std::string& id);

    using List = std::list<std::shared_ptr<SlicedUpload>>;

private:
    friend class SliceRequest;

    // Under m_.
    void touch(const ServerContext& ctx, SlicedUpload& up);
    void forget(SlicedUpload& up);
    void hold_transfer(const ServerContext& ctx);
    bool evict_one(const ServerContext& ctx, std::vector<std::filesystem::path>& removed);

    const std::size_t max_unfinished_;
    std::mutex m_;
    std::unordered_map<std::string, std::shared_ptr<SlicedUpload>> by_id_;
    List unfinished_;  // oldest activity first
    List finished_;    // published, oldest first
    std::uint64_t last_ticket_ = 0;
};

}  // namespace plovarin
