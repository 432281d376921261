#pragma once

// What the table of sliced uploads and the requests bringing their slices share: the record of
// one file sent in slices, and how a request for it is made. Inside upload/ only.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "server/upload/held_bytes.h"
#include "server/upload/sliced_uploads.h"

namespace plovarin {

// How far past the contiguous bytes held a slice may begin: enough for a few slices in flight
// on a fast link, never a huge sparse file (with at most MAX_AHEAD slices there, never a long
// list either).
inline constexpr std::uint64_t AHEAD_WINDOW = 128ull * 1024 * 1024;

// One request writing a slice, from its first byte to its end.
struct SliceWriter {
    std::uint64_t ticket = 0;
    std::uint64_t start = 0;                       // the slice's offset
    std::uint64_t pos = 0;                         // past the last byte it brought
    std::chrono::system_clock::time_point seen{};  // when it last sent bytes
};

// One file sent in slices.
struct SlicedUpload {
    // Guards the fields below it; taken after the table's lock, never before.
    std::mutex m;
    std::string id;
    std::filesystem::path temp;  // the hidden file, in the folder it was made in; empty until then
    std::uint64_t total = 0;
    HeldBytes held;                    // what complete slices brought
    std::vector<SliceWriter> writers;  // the requests writing now, a few at most
    // Set once the file is published.
    std::optional<std::string> published_name;
    std::filesystem::path published_path;

    // Under the table's lock.
    std::chrono::system_clock::time_point last_activity{};
    std::chrono::steady_clock::time_point flag_until{};
    bool finished = false;
    bool in_table = false;
    SlicedUploads::List::iterator pos;

    std::uint64_t received() const { return held.contiguous(); }

    // Past the furthest byte held or being written, but those of the request `ticket`.
    std::uint64_t extent(std::uint64_t ticket) const {
        std::uint64_t end = held.furthest();
        for (const auto& w : writers)
            if (w.ticket != ticket) end = std::max(end, w.pos);
        return end;
    }

    // Slices kept apart from the contiguous bytes: the ranges held ahead, and the requests
    // writing anywhere but at the held offset.
    std::size_t pieces_apart() const {
        return held.ranges_ahead() +
               static_cast<std::size_t>(std::count_if(
                   writers.begin(), writers.end(), [&](const SliceWriter& w) { return w.start != held.contiguous(); }));
    }

    SliceWriter* writer(std::uint64_t ticket) {
        const auto it = std::find_if(writers.begin(), writers.end(), [&](const auto& w) { return w.ticket == ticket; });
        return it == writers.end() ? nullptr : &*it;
    }

    void drop_writer(std::uint64_t ticket) {
        std::erase_if(writers, [&](const auto& w) { return w.ticket == ticket; });
    }
};

// How a slice request goes: written, a replay of bytes held (answered with what is held), or a
// slice of a file already published (compared with it).
enum class SliceMode { WRITE, REPLAY, PUBLISHED };

// The request bringing one slice of `up`, as SlicedUploads::begin() hands it out.
std::unique_ptr<SliceReceiver> make_slice_request(const ServerContext& ctx, SlicedUploads& table,
                                                  std::shared_ptr<SlicedUpload> up, const SliceFields& fields,
                                                  std::uint64_t ticket, SliceMode mode);

// A fresh hidden file for `up` in today's reception folder: the old one is gone, and so are
// the bytes it held; the requests writing lose it. Under the entry's lock.
bool start_again(const ServerContext& ctx, SlicedUpload& up, std::error_code& ec);

// The space left on the disk of `folder`; nothing when it can't be told.
std::optional<std::uintmax_t> free_space_of(const ServerContext& ctx, const std::filesystem::path& folder);

}  // namespace plovarin
