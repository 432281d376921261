#include "server/upload/sliced_uploads.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "server/server_context.h"
#include "server/upload/received_file.h"
#include "server/upload/slice_answers.h"
#include "server/upload/sliced_upload.h"

namespace plovarin {

namespace {

// A file sent in slices and left unfinished this long is given up and its bytes removed; a
// published one is forgotten after as long (a replay of its last slice is answered until then).
constexpr auto LIFETIME = std::chrono::hours(24);
// Published uploads remembered at most, the oldest forgotten first.
constexpr std::size_t MAX_FINISHED = 1000;
// Idle uploads given up per sweep: a sweep costs the same whatever the table holds.
constexpr int SWEEP_STEP = 8;
// The transfer light stays on this long after a slice of an unfinished file, so it doesn't
// blink off between one slice and the next.
constexpr auto SLICE_GAP_GRACE = std::chrono::seconds(5);
// Room kept free beyond a sliced file's own size when it starts: the disk is shared with
// everything else the PC writes meanwhile.
constexpr std::uint64_t FREE_SPACE_MARGIN = 64ull * 1024 * 1024;

}  // namespace

std::shared_ptr<SlicedUploads> make_sliced_uploads() { return std::make_shared<SlicedUploads>(); }

SlicedUploads::SlicedUploads(std::size_t max_unfinished) : max_unfinished_(std::max<std::size_t>(1, max_unfinished)) {}

SlicedUploads::~SlicedUploads() {
    for (const auto& up : unfinished_) received_file::discard(up->temp);
}

std::size_t SlicedUploads::unfinished_count() {
    std::lock_guard lock(m_);
    return unfinished_.size();
}

void SlicedUploads::touch(const ServerContext& ctx, SlicedUpload& up) {
    up.last_activity = ctx.clock->now();
    up.flag_until = std::chrono::steady_clock::now() + SLICE_GAP_GRACE;
    if (up.in_table && !up.finished) unfinished_.splice(unfinished_.end(), unfinished_, up.pos);
    hold_transfer(ctx);
}

void SlicedUploads::hold_transfer(const ServerContext& ctx) {
    // The most recent activity is last: its grace is the longest.
    ctx.state->hold_transfer_until(unfinished_.empty() ? std::chrono::steady_clock::time_point{}
                                                       : unfinished_.back()->flag_until);
}

void SlicedUploads::forget(SlicedUpload& up) {
    if (!up.in_table) return;
    up.in_table = false;
    if (const auto it = by_id_.find(up.id); it != by_id_.end() && it->second.get() == &up) by_id_.erase(it);
    (up.finished ? finished_ : unfinished_).erase(up.pos);
}

// An upload being written to is active now: it goes to the back, so the next call never looks
// at it again before every other. A call looks at no more uploads than are being written, plus
// the one it gives up.
bool SlicedUploads::evict_one(const ServerContext& ctx, std::vector<std::filesystem::path>& removed) {
    const auto now = ctx.clock->now();
    for (std::size_t left = unfinished_.size(); left > 0; --left) {
        SlicedUpload& up = *unfinished_.front();
        std::unique_lock entry(up.m, std::try_to_lock);
        if (entry.owns_lock() && up.writers.empty()) {
            removed.push_back(up.temp);
            entry.unlock();
            forget(up);
            return true;
        }
        up.last_activity = now;
        unfinished_.splice(unfinished_.end(), unfinished_, up.pos);
    }
    return false;
}

std::optional<std::uint64_t> SlicedUploads::unfinished_received(const std::string& id) {
    std::shared_ptr<SlicedUpload> up;
    {
        std::lock_guard lock(m_);
        const auto it = by_id_.find(id);
        if (it == by_id_.end() || it->second->finished) return std::nullopt;
        up = it->second;
    }
    std::lock_guard entry(up->m);
    if (up->published_name) return std::nullopt;
    // What the disk holds, as a slice asking where things stand is told; nothing is changed.
    const auto on_disk = up->temp.empty() ? std::nullopt : received_file::size_on_disk(up->temp);
    return on_disk ? std::min(up->received(), *on_disk) : 0;
}

void SlicedUploads::sweep(const ServerContext& ctx) {
    std::vector<std::filesystem::path> removed;
    {
        // A sweep can wait for the next call: the heartbeat never queues behind an upload that
        // holds the table while it makes its hidden file.
        std::unique_lock lock(m_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        const auto now = ctx.clock->now();
        for (int step = 0; step < SWEEP_STEP && !unfinished_.empty(); ++step) {
            SlicedUpload& up = *unfinished_.front();
            if (now - up.last_activity < LIFETIME) break;
            // One being written to is not stale, however long ago it began.
            std::unique_lock entry(up.m, std::try_to_lock);
            if (!entry.owns_lock() || !up.writers.empty()) break;
            removed.push_back(up.temp);
            entry.unlock();
            forget(up);
        }
        while (!finished_.empty() &&
               (finished_.size() > MAX_FINISHED || now - finished_.front()->last_activity >= LIFETIME))
            forget(*finished_.front());
        if (!removed.empty()) hold_transfer(ctx);
    }
    for (const auto& p : removed) received_file::discard(p);
}

std::unique_ptr<SliceReceiver> SlicedUploads::begin(const ServerContext& ctx, const SliceFields& fields,
                                                    Response& refusal) {
    sweep(ctx);
    const auto folder = ctx.state->reception_folder();
    std::shared_ptr<SlicedUpload> up;
    std::uint64_t ticket = 0;
    std::vector<std::filesystem::path> removed;
    {
        std::lock_guard lock(m_);
        if (const auto it = by_id_.find(fields.upload_id); it != by_id_.end()) {
            up = it->second;
            // A finished upload's id with another size: another file, which starts afresh.
            if (up->finished && up->total != fields.total) {
                forget(*up);
                up.reset();
            }
        }
        if (!up) {
            // Published under this id by a one-request upload (or a sliced one long forgotten
            // here): a slice of it is compared with that file, as a replay of a published one.
            if (const auto earlier = ctx.published_files->find(fields.upload_id);
                earlier && earlier->size == fields.total) {
                auto known = std::make_shared<SlicedUpload>();
                known->id = fields.upload_id;
                known->total = fields.total;
                known->published_name = earlier->name;
                known->published_path = earlier->folder / path_from_utf8(earlier->name);
                known->finished = true;
                known->in_table = true;
                known->pos = finished_.insert(finished_.end(), known);
                by_id_.emplace(fields.upload_id, known);
                up = std::move(known);
            }
        }
        if (!up) {
            // Unknown here: the client starts from the beginning, or the program restarted.
            if (fields.offset > (fields.ahead ? AHEAD_WINDOW : 0)) {
                refusal = slice_conflict(0);
                return nullptr;
            }
            // Refused before a byte is written, so the phone can say so at once.
            const auto free = free_space_of(ctx, folder);
            if (free && *free < fields.total + FREE_SPACE_MARGIN) {
                refusal = disk_full(fields.total + FREE_SPACE_MARGIN, *free, 0);
                return nullptr;
            }
            if (unfinished_.size() >= max_unfinished_ && !evict_one(ctx, removed)) {
                refusal = too_many_unfinished();
                return nullptr;
            }
            // Its hidden file is made below, under the entry's lock alone: the table never
            // waits on the disk.
            auto fresh = std::make_shared<SlicedUpload>();
            fresh->id = fields.upload_id;
            fresh->total = fields.total;
            fresh->in_table = true;
            fresh->pos = unfinished_.insert(unfinished_.end(), fresh);
            by_id_.emplace(fields.upload_id, fresh);
            up = std::move(fresh);
        }
        ticket = ++last_ticket_;
        touch(ctx, *up);
    }
    for (const auto& p : removed) received_file::discard(p);

    std::lock_guard entry(up->m);
    if (up->published_name) return make_slice_request(ctx, *this, up, fields, ticket, SliceMode::PUBLISHED);
    // What is held is what the disk holds.
    const auto on_disk = up->temp.empty() ? std::nullopt : received_file::size_on_disk(up->temp);
    if (!on_disk) {
        // A new upload, or its hidden file or folder went (a cleaning tool, the folder moved):
        // from 0 again.
        std::error_code ec;
        if (!start_again(ctx, *up, ec)) {
            refusal = slice_error(fields.client_name, ec, 0);
            return nullptr;
        }
    } else if (*on_disk < up->extent(0)) {
        // Shorter than what was written (cut by someone else): what lies past its end is no
        // longer held, and the requests writing there lose their place.
        up->held.clip(*on_disk);
        std::erase_if(up->writers, [&](const SliceWriter& w) { return w.pos > *on_disk; });
    }
    const auto received = up->received();
    if (up->total != fields.total || fields.offset > received + (fields.ahead ? AHEAD_WINDOW : 0)) {
        refusal = slice_conflict(received);
        return nullptr;
    }
    // A client sending slices ahead has those it sends again written as others: only their
    // bytes not held count.
    const auto mode = fields.offset < received && !fields.ahead ? SliceMode::REPLAY : SliceMode::WRITE;
    return make_slice_request(ctx, *this, up, fields, ticket, mode);
}

}  // namespace plovarin
