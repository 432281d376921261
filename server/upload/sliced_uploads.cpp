#include "server/upload/sliced_uploads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_text.h"
#include "core/paths.h"
#include "core/platform.h"
#include "server/upload/held_bytes.h"
#include "server/upload/received_file.h"
#include "server/server_context.h"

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
// A writer that sent bytes this recently keeps them: a second request over them (another tab
// with the same file) is refused. One silent longer is taken for gone.
constexpr auto WRITER_QUIET = std::chrono::seconds(3);
// How far past the contiguous bytes held a slice may begin, and how many slices may be held or
// written there: enough for a few slices in flight on a fast link, never a huge sparse file
// or a long list.
constexpr std::uint64_t AHEAD_WINDOW = 128ull * 1024 * 1024;
constexpr std::size_t MAX_AHEAD = 16;
// Room kept free beyond a sliced file's own size when it starts: the disk is shared with
// everything else the PC writes meanwhile.
constexpr std::uint64_t FREE_SPACE_MARGIN = 64ull * 1024 * 1024;
// Read at a time from a published file to compare with a replayed slice.
constexpr std::size_t COMPARE_CHUNK = 64 * 1024;

// The French size of a disk figure in Go (GiB, as the system's file manager counts them), to a
// tenth: rounded up for what is needed and down for what is left, so the two never read alike.
std::string gigabytes(std::uint64_t bytes, bool round_up) {
    const double tenths = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0) * 10.0;
    const auto n = static_cast<std::uint64_t>(round_up ? std::ceil(tenths) : std::floor(tenths));
    return std::to_string(n / 10) + "," + std::to_string(n % 10);
}

Response disk_full(std::uint64_t needed, std::uint64_t left, std::uint64_t received) {
    return json_response(507, {{"success", false},
                               {"message", "Espace disque insuffisant sur le PC : il faut " + gigabytes(needed, true) +
                                               " Go, il reste " + gigabytes(left, false) + " Go"},
                               {"received", received}});
}

Response slice_held(std::uint64_t received) { return json_response(200, {{"success", true}, {"received", received}}); }

Response slice_conflict(std::uint64_t received) {
    return json_response(
        409, {{"success", false}, {"message", "Position inattendue dans le fichier envoyé"}, {"received", received}});
}

Response slice_invalid(std::uint64_t received) {
    return json_response(400, {{"success", false}, {"message", "Requête invalide"}, {"received", received}});
}

Response slice_error(const std::string& name, const std::error_code& ec, std::uint64_t received) {
    return json_response(500, {{"success", false},
                               {"message", "Impossible d'enregistrer " + name + " : " + error_text(ec)},
                               {"received", received}});
}

// The file is on the PC: `results` gives it by its id as a one-request upload's answer would,
// `again` when this request brought nothing new.
Response slice_published(const std::string& id, const std::string& name, std::uint64_t total, bool again) {
    nlohmann::json result = {{"index", 0}, {"id", id}, {"saved", name}, {"size", total}};
    if (again) result["again"] = true;
    return json_response(200, {{"success", true},
                               {"message", "1 fichier(s) transféré(s) avec succès"},
                               {"count", 1},
                               {"files", nlohmann::json::array({name})},
                               {"received", total},
                               {"results", nlohmann::json::array({std::move(result)})}});
}

Response id_reused() {
    return json_response(409, {{"success", false},
                               {"message", "Cet envoi est déjà terminé avec un autre fichier : il reprend du début"},
                               {"received", 0}});
}

Response too_many_unfinished() {
    return json_response(503, {{"success", false},
                               {"message", "Trop d'envois inachevés sur le PC : réessayez dans un moment"},
                               {"received", 0}});
}

std::optional<std::uintmax_t> free_space_of(const ServerContext& ctx, const std::filesystem::path& folder) {
    if (ctx.free_space) return ctx.free_space(folder);
    std::error_code ec;
    const auto info = std::filesystem::space(folder, ec);
    if (ec) return std::nullopt;
    return info.available;
}

}  // namespace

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

namespace {

// A fresh hidden file for `up` in today's reception folder: the old one is gone, and so are
// the bytes it held; the requests writing lose it. Under the entry's lock.
bool start_again(const ServerContext& ctx, SlicedUpload& up, std::error_code& ec) {
    std::filesystem::path temp;
    if (!received_file::create_empty(ctx.state->reception_folder(), temp, ec)) return false;
    received_file::discard(up.temp);
    up.temp = temp;
    up.held.clear();
    up.writers.clear();
    return true;
}

// Cuts what `fd` holds past `size` (bytes of a request that ended short), never lengthening
// it, and puts the descriptor's position at `offset`.
bool cut_and_seek(int fd, std::uint64_t size, std::uint64_t offset, std::error_code& ec) {
    const auto info = platform::file_info(fd, ec);
    if (!info) return false;
    if (info->size > size) {
        if (!platform::truncate_file(fd, size, ec)) return false;
        if (offset == size) return true;
    }
    return platform::seek_to(fd, offset, ec);
}

}  // namespace

class SliceRequest final : public SliceReceiver {
public:
    enum class Mode { WRITE, REPLAY, PUBLISHED };

    SliceRequest(const ServerContext& ctx, SlicedUploads& table, std::shared_ptr<SlicedUpload> up,
                 const SliceFields& fields, std::uint64_t ticket, Mode mode)
        : ctx_(ctx), table_(table), up_(std::move(up)), fields_(fields), ticket_(ticket), mode_(mode) {}

    ~SliceRequest() override {
        if (!ended_) abort();
    }

    Fed data(const char* bytes, std::size_t size) override {
        if (size == 0) return Fed::MORE;
        bool reused = false;
        Fed fed = Fed::MORE;
        {
            std::lock_guard entry(up_->m);
            switch (mode_) {
                case Mode::REPLAY:
                    size_ += size;
                    if (fields_.offset + size_ > up_->total) fed = refuse(slice_invalid(up_->received()));
                    break;
                case Mode::PUBLISHED:
                    if (fields_.offset + size_ + size > up_->total) {
                        fed = refuse(slice_invalid(up_->total));
                    } else if (same_as_published(bytes, size)) {
                        size_ += size;
                    } else {
                        reused = true;
                        fed = refuse(id_reused());
                    }
                    break;
                case Mode::WRITE:
                    fed = write(bytes, size);
                    break;
            }
        }
        if (reused) {
            // Another file under a finished upload's id: the id starts afresh.
            std::lock_guard lock(table_.m_);
            table_.forget(*up_);
            ctx_.published_files->forget(up_->id);
        }
        return fed;
    }

    Response end() override {
        ended_ = true;
        Response r;
        bool finished = false;
        {
            std::lock_guard entry(up_->m);
            SlicedUpload& up = *up_;
            switch (mode_) {
                case Mode::REPLAY:
                    r = fields_.offset + size_ <= up.received() ? slice_held(up.received())
                                                                : slice_conflict(up.received());
                    break;
                case Mode::PUBLISHED:
                    // Nothing here differs from the file saved: its answer again, nothing saved twice.
                    r = published_again();
                    break;
                case Mode::WRITE:
                    if (up.published_name) {
                        // Published by another request while this one was on its way.
                        r = published_again();
                    } else if (!claimed_ && up.received() == up.total) {
                        // Nothing more to come (an empty file): published now.
                        if (claim() != Fed::MORE) {
                            r = std::move(answer_);
                            break;
                        }
                        up.drop_writer(ticket_);
                        finished = finish(r);
                    } else if (!claimed_) {
                        // A slice of nothing: the question "where do we stand?".
                        r = slice_held(up.received());
                    } else if (!up.writer(ticket_)) {
                        r = slice_conflict(up.received());
                    } else {
                        up.drop_writer(ticket_);
                        up.held.add(fields_.offset, fields_.offset + size_);
                        if (up.received() < up.total) {
                            fd_ = FileDescriptor();
                            r = slice_held(up.received());
                        } else {
                            finished = finish(r);
                        }
                    }
                    break;
            }
        }
        std::lock_guard lock(table_.m_);
        if (finished && up_->in_table) {
            up_->finished = true;
            table_.finished_.splice(table_.finished_.end(), table_.unfinished_, up_->pos);
        }
        table_.touch(ctx_, *up_);
        return r;
    }

    std::uint64_t abort() override {
        ended_ = true;
        std::uint64_t held = 0;
        {
            std::lock_guard entry(up_->m);
            release();
            held = up_->received();
        }
        std::lock_guard lock(table_.m_);
        table_.touch(ctx_, *up_);
        return held;
    }

    Response answer() override { return std::move(answer_); }

private:
    Fed refuse(Response r) {
        answer_ = std::move(r);
        return Fed::REFUSED;
    }

    // The answer to a slice of a file already published. Under the entry's lock.
    Response published_again() const { return slice_published(up_->id, *up_->published_name, up_->total, true); }

    // Under the entry's lock.
    Fed write(const char* bytes, std::size_t size) {
        SlicedUpload& up = *up_;
        const auto now = ctx_.clock->now();
        // A late copy of a slice, begun before another request published the file: nothing of
        // it is written, and no hidden file is made again for an upload that is over.
        if (up.published_name) {
            fd_ = FileDescriptor();
            return refuse(published_again());
        }
        if (!claimed_) {
            if (const Fed fed = claim(); fed != Fed::MORE) return fed;
        }
        if (!up.writer(ticket_)) {
            // A newer request took over these bytes while this one was silent.
            fd_ = FileDescriptor();
            answer_ = slice_conflict(up.received());
            return Fed::CUT;
        }
        const std::uint64_t at = fields_.offset + size_;
        if (at + size > up.total) {
            release();
            return refuse(slice_invalid(up.received()));
        }
        // Bytes another request is writing: never two at once in the same place.
        if (!make_room(at, at + size, now)) {
            release();
            return refuse(slice_conflict(up.received()));
        }
        std::error_code ec;
        if (ctx_.upload_write_fault) ec = ctx_.upload_write_fault(fields_.client_name);
        // Only what is not held yet: bytes held are never written again.
        up.held.for_each_missing(at, at + size, [&](std::uint64_t begin, std::uint64_t end) {
            if (ec) return;
            if (begin != fd_pos_ && !platform::seek_to(fd_.get(), begin, ec)) return;
            if (platform::write_all(fd_.get(), bytes + (begin - at), static_cast<std::size_t>(end - begin), ec))
                fd_pos_ = end;
        });
        if (!ec) {
            size_ += size;
            SliceWriter& me = *up.writer(ticket_);
            me.pos = at + size;
            me.seen = now;
            return Fed::MORE;
        }
        release();
        if (ec == std::errc::no_space_on_device) {
            const auto free = free_space_of(ctx_, up.temp.parent_path());
            return refuse(disk_full(up.total - up.received(), free.value_or(0), up.received()));
        }
        if (!received_file::size_on_disk(up.temp)) return started_again();
        return refuse(slice_error(fields_.client_name, ec, up.received()));
    }

    // Whether [begin, end) is free of the bytes other requests are writing: those that sent
    // bytes a moment ago keep theirs (false); those silent longer lose their place. Under the
    // entry's lock.
    bool make_room(std::uint64_t begin, std::uint64_t end, std::chrono::system_clock::time_point now) {
        auto& writers = up_->writers;
        for (const auto& w : writers)
            if (w.ticket != ticket_ && w.start < end && begin < w.pos && now - w.seen < WRITER_QUIET) return false;
        std::erase_if(writers, [&](const auto& w) { return w.ticket != ticket_ && w.start < end && begin < w.pos; });
        return true;
    }

    // The hidden file went while this request was under way: the upload starts again from 0,
    // which the client is told. Under the entry's lock.
    Fed started_again() {
        std::error_code ec;
        if (!start_again(ctx_, *up_, ec)) return refuse(slice_error(fields_.client_name, ec, 0));
        return refuse(slice_conflict(0));
    }

    // This request becomes a writer of the upload. Under the entry's lock.
    Fed claim() {
        SlicedUpload& up = *up_;
        const auto now = ctx_.clock->now();
        const std::uint64_t offset = fields_.offset;
        // The request becomes a writer with its first byte, so a question with no bytes never
        // takes an upload from the request sending it. Its first byte must be free.
        if (!may_begin_here() || !make_room(offset, offset + 1, now)) return refuse(slice_conflict(up.received()));
        std::error_code ec;
        FileDescriptor fd(platform::open_for_writing(up.temp, ec));
        if (!fd) {
            if (!received_file::size_on_disk(up.temp)) {
                // Gone since the request began: the upload starts again from 0.
                return started_again();
            }
            return refuse(slice_error(fields_.client_name, ec, up.received()));
        }
        // Whatever an earlier request left past the bytes held or being written goes.
        if (!cut_and_seek(fd.get(), up.extent(ticket_), offset, ec))
            return refuse(slice_error(fields_.client_name, ec, up.received()));
        fd_ = std::move(fd);
        fd_pos_ = offset;
        up.writers.push_back(SliceWriter{ticket_, offset, offset, now});
        claimed_ = true;
        return Fed::MORE;
    }

    // Whether this slice may be written from where it begins: at the held offset always; else
    // only sent `ahead`, not too far past, and while few are kept apart. Under the entry's lock.
    bool may_begin_here() const {
        const std::uint64_t received = up_->received();
        if (fields_.offset == received) return true;
        if (!fields_.ahead) return false;
        return (fields_.offset < received || fields_.offset - received <= AHEAD_WINDOW) &&
               up_->pieces_apart() < MAX_AHEAD;
    }

    // Drops the bytes of this slice: the upload holds what it held before it. Under the entry's lock.
    void release() {
        if (claimed_ && up_->writer(ticket_)) {
            up_->drop_writer(ticket_);
            std::error_code ignored;
            const auto extent = up_->extent(ticket_);
            if (fd_) cut_and_seek(fd_.get(), extent, extent, ignored);
        }
        fd_ = FileDescriptor();
    }

    // The last byte arrived: flush, publish in the reception folder of this moment. Under the
    // entry's lock.
    bool finish(Response& r) {
        SlicedUpload& up = *up_;
        PublishedFiles& published = *ctx_.published_files;
        // The same file sent whole under this id and published meanwhile: this copy goes. One
        // of another size is another file, whose id now names this one.
        std::optional<PublishedFile> earlier;
        while ((earlier = published.claim(up.id)) && earlier->size != up.total) published.forget(up.id);
        if (earlier) {
            fd_ = FileDescriptor();
            received_file::discard(up.temp);
            up.published_name = earlier->name;
            up.published_path = earlier->folder / path_from_utf8(earlier->name);
            up.writers.clear();
            r = published_again();
            return true;
        }
        std::error_code ec;
        const auto folder = ctx_.state->reception_folder();
        const auto name = received_file::complete(fd_.release(), up.temp, folder, fields_.client_name, fields_.mtime,
                                                  ctx_.clock->now(), ec);
        if (name) {
            published.publish(up.id, PublishedFile{*name, up.total, folder});
            std::error_code ignored;  // the file itself is on the disk already
            platform::flush_folder(folder, ignored);
            ctx_.post_log(received_file::log_line(*name, folder, up.temp.parent_path() != folder));
            ctx_.file_received(*name, up.total, folder);
            up.published_name = name;
            up.published_path = folder / path_from_utf8(*name);
            up.writers.clear();  // a copy of held bytes still on its way has nothing left to write
            r = slice_published(up.id, *name, up.total, false);
            return true;
        }
        published.release(up.id);
        // The bytes can't be trusted or named: the file starts over.
        std::error_code ignored;
        start_again(ctx_, up, ignored);
        r = ec == std::errc::no_space_on_device ? disk_full(up.total, free_space_of(ctx_, folder).value_or(0), 0)
                                                : slice_error(fields_.client_name, ec, 0);
        return false;
    }

    // Whether `bytes` equal the published file's at this point of the slice. Under the entry's lock.
    bool same_as_published(const char* bytes, std::size_t size) {
        if (fields_.offset + size_ + size > up_->total) return false;
        std::error_code ec;
        if (!compare_fd_) {
            compare_fd_ = FileDescriptor(platform::open_for_reading(up_->published_path, ec));
            if (!compare_fd_ || !platform::seek_to(compare_fd_.get(), fields_.offset, ec)) return false;
        }
        compare_buf_.resize(COMPARE_CHUNK);
        while (size > 0) {
            const std::size_t want = std::min(size, compare_buf_.size());
            std::size_t got = 0;
            while (got < want) {
                const auto n = platform::read_some(compare_fd_.get(), compare_buf_.data() + got, want - got, ec);
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
            if (std::memcmp(compare_buf_.data(), bytes, want) != 0) return false;
            bytes += want;
            size -= want;
        }
        return true;
    }

    const ServerContext& ctx_;
    SlicedUploads& table_;
    const std::shared_ptr<SlicedUpload> up_;
    const SliceFields fields_;
    const std::uint64_t ticket_;
    const Mode mode_;
    bool claimed_ = false;
    bool ended_ = false;
    std::uint64_t size_ = 0;  // bytes of this slice so far
    FileDescriptor fd_;
    std::uint64_t fd_pos_ = 0;  // where the next write through fd_ goes
    FileDescriptor compare_fd_;
    std::vector<char> compare_buf_;
    Response answer_;
};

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
    if (up->published_name)
        return std::make_unique<SliceRequest>(ctx, *this, up, fields, ticket, SliceRequest::Mode::PUBLISHED);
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
    const auto mode =
        fields.offset < received && !fields.ahead ? SliceRequest::Mode::REPLAY : SliceRequest::Mode::WRITE;
    return std::make_unique<SliceRequest>(ctx, *this, up, fields, ticket, mode);
}

}  // namespace plovarin
