// One request bringing a slice of a file sent in several: from its file part's head to its end.

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/platform/file_info.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"
#include "server/server_context.h"
#include "server/upload/received_file.h"
#include "server/upload/slice_answers.h"
#include "server/upload/sliced_upload.h"

namespace plovarin {

namespace {

// A writer that sent bytes this recently keeps them: a second request over them (another tab
// with the same file) is refused. One silent longer is taken for gone.
constexpr auto WRITER_QUIET = std::chrono::seconds(3);
// How many slices may be held or written past the contiguous bytes held (AHEAD_WINDOW).
constexpr std::size_t MAX_AHEAD = 16;
// Read at a time from a published file to compare with a replayed slice.
constexpr std::size_t COMPARE_CHUNK = 64 * 1024;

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
    using Mode = SliceMode;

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

std::unique_ptr<SliceReceiver> make_slice_request(const ServerContext& ctx, SlicedUploads& table,
                                                  std::shared_ptr<SlicedUpload> up, const SliceFields& fields,
                                                  std::uint64_t ticket, SliceMode mode) {
    return std::make_unique<SliceRequest>(ctx, table, std::move(up), fields, ticket, mode);
}

}  // namespace plovarin
