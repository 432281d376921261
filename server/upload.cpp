#include "server/upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include "core/error_text.h"
#include "core/paths.h"
#include "core/platform.h"
#include "server/filename.h"
#include "server/http/form_type.h"
#include "server/routes.h"

namespace plovarin {

namespace {

// The post-processor's own buffer: part headers must fit in it, and file bytes pass through it
// too (it hands them over from this buffer, not from the connection's), so it also sets the
// size of each write to the file.
constexpr std::size_t POST_BUFFER_SIZE = 512 * 1024;
// Text fields we read are short; anything longer is junk and is cut here, not stored whole.
constexpr std::size_t MAX_FIELD_SIZE = 256;
// Names tried after the plain one is taken: stem_stamp_2.ext ... stem_stamp_999.ext.
constexpr int MAX_NAME_SUFFIX = 999;
// Earliest modification time taken from the phone: 1990-01-01 00:00:00 UTC, in milliseconds.
constexpr std::int64_t EARLIEST_MTIME_MS = 631152000000;
// Room kept free beyond a sliced file's own size when it starts: the disk is shared with
// everything else the PC writes meanwhile.
constexpr std::uint64_t FREE_SPACE_MARGIN = 64ull * 1024 * 1024;
// A file sent in slices and left unfinished this long is given up and its bytes removed.
constexpr auto UNFINISHED_LIFETIME = std::chrono::hours(24);
// The transfer light stays on this long after a slice of an unfinished file, so it doesn't
// blink off between one slice and the next.
constexpr auto SLICE_GAP_GRACE = std::chrono::seconds(5);

Response upload_refused() { return json_response(403, {{"success", false}, {"message", "Token invalide"}}); }

Response upload_too_large() {
    return json_response(413, {{"success", false}, {"message", "Requête trop volumineuse"}});
}

std::string random_hex(std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::vector<std::uint8_t> buf(bytes);
    platform::secure_random(buf.data(), buf.size());
    std::string out;
    for (std::uint8_t b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The phone's modification time in milliseconds since the epoch, kept only when plausible: a
// clock that is wrong or a value that is junk must not give a file a date it never had.
std::optional<std::chrono::system_clock::time_point> plausible_mtime(std::string_view text,
                                                                     std::chrono::system_clock::time_point now) {
    const auto dot = text.find('.');  // fractions of a millisecond are dropped
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.size() > 15) return std::nullopt;
    std::int64_t ms = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    // Compared in milliseconds first: a far-future value in the clock's own unit (nanoseconds
    // here) would overflow.
    const auto latest =
        std::chrono::duration_cast<std::chrono::milliseconds>((now + std::chrono::hours(24)).time_since_epoch());
    if (ms < EARLIEST_MTIME_MS || ms > latest.count()) return std::nullopt;
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms))};
}

// libmicrohttpd's form parser finds the boundary only as a lower-case "boundary=" and takes the
// rest of the header for it, so "BOUNDARY=x" or "boundary=x; charset=utf-8" would make every
// upload fail. The type is rewritten in the one spelling it reads, in the request's own copy of
// the header, which the library parsed in place and which the plain form never outgrows.
void plain_content_type(MHD_Connection* c) {
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!value) return;
    const auto plain = plain_form_type(value);
    if (!plain) return;
    std::memcpy(const_cast<char*>(value), plain->c_str(), plain->size() + 1);
}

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

std::optional<std::uintmax_t> free_space_of(const ServerContext& ctx, const std::filesystem::path& folder) {
    if (ctx.free_space) return ctx.free_space(folder);
    std::error_code ec;
    const auto info = std::filesystem::space(folder, ec);
    if (ec) return std::nullopt;
    return info.available;
}

// Ids come from the client: only their form is trusted, and they never name a file.
bool valid_upload_id(std::string_view id) {
    if (id.size() < 16 || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;  // below 10^18: no overflow
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

// One file sent in slices. Its bytes so far wait in a hidden temporary file whose name is our
// own random one; the length that counts is `held`, the end of the last complete slice.
struct SlicedUpload {
    // Guards the file and the fields below it; taken after the table's lock, never before.
    std::mutex m;
    std::filesystem::path folder;
    std::filesystem::path temp;
    std::uint64_t total = 0;
    std::uint64_t held = 0;
    // The request allowed to append, 0 when none. A newer slice at the right offset takes
    // over from one whose client vanished without the server noticing yet; the older request
    // then writes nothing more.
    std::uint64_t writer = 0;
    // Set once the file is published: a last slice replayed after its answer was lost gets
    // the same answer, and nothing is saved twice.
    std::optional<std::string> published_name;

    // Under the table's lock.
    std::chrono::system_clock::time_point last_activity;
    std::chrono::steady_clock::time_point flag_until;
    bool finished = false;
};

struct SlicedUploads {
    std::mutex m;
    std::map<std::string, std::shared_ptr<SlicedUpload>> by_id;
    std::uint64_t last_ticket = 0;
};

std::shared_ptr<SlicedUploads> make_sliced_uploads() { return std::make_shared<SlicedUploads>(); }

namespace {

// Keeps the transfer flag up while any unfinished sliced file had a slice a moment ago.
// Called under the table's lock.
void update_transfer_hold(const ServerContext& ctx, SlicedUploads& table) {
    std::chrono::steady_clock::time_point until{};
    for (const auto& [id, up] : table.by_id)
        if (!up->finished) until = std::max(until, up->flag_until);
    ctx.state->hold_transfer_until(until);
}

}  // namespace

void remove_stale_uploads(const ServerContext& ctx) {
    if (!ctx.sliced_uploads) return;
    SlicedUploads& table = *ctx.sliced_uploads;
    const auto now = ctx.clock->now();
    std::lock_guard lock(table.m);
    for (auto it = table.by_id.begin(); it != table.by_id.end();) {
        SlicedUpload& up = *it->second;
        // One being written to is not stale, however long ago it began.
        std::unique_lock entry(up.m, std::try_to_lock);
        if (now - up.last_activity < UNFINISHED_LIFETIME || !entry.owns_lock() || up.writer != 0) {
            ++it;
            continue;
        }
        if (!up.published_name) {
            std::error_code ignored;
            platform::remove_regular_file(up.temp, ignored);
        }
        entry.unlock();
        it = table.by_id.erase(it);
    }
}

namespace {

class UploadReceiver final : public BodyReceiver {
public:
    UploadReceiver(const ServerContext& ctx, const Request& req)
        : ctx_(ctx), folder_(ctx.state->reception_folder()), tell_connection_(req.token_seen) {
        // Nothing for a body that is not a form: the token can't be read, so it is refused.
        if (req.connection) {
            plain_content_type(req.connection);
            pp_ = MHD_create_post_processor(req.connection, POST_BUFFER_SIZE, &iterate, this);
        }
    }

    ~UploadReceiver() override { abort(); }

    bool feed(const char* data, std::size_t size) override {
        if (stop_ != Stop::NONE || done_) return false;
        if (!pp_) return false;
        if (MHD_post_process(pp_, data, size) == MHD_YES) return true;
        // Our own refusal, or a body the post-processor can't parse (a part header longer than
        // its buffer, a broken boundary).
        if (stop_ == Stop::NONE) stop_ = Stop::MALFORMED;
        cut_part();
        return false;
    }

    Response finish() override {
        if (pp_ && stop_ == Stop::NONE) {
            // Ending the post-processor hands over a url-encoded body's last value and tells
            // whether the body ended where a form ends; a file part left open by a body that
            // stops short is incomplete and must not be published.
            const bool complete = MHD_destroy_post_processor(pp_) == MHD_YES;
            pp_ = nullptr;
            if (stop_ == Stop::NONE) {
                if (complete)
                    end_part();
                else
                    stop_ = Stop::MALFORMED;
            }
        }
        cut_part();
        close_post_processor();
        guard_.reset();
        done_ = true;

        if (stop_ == Stop::FAILED) return server_error();
        if (!token_accepted()) return upload_refused();
        if (slice_answer_) return std::move(*slice_answer_);
        if (sliced_ && saw_files_)  // a slice cut short: what is held is as before it
            return json_response(400,
                                 {{"success", false}, {"message", "Requête invalide"}, {"received", slice_received_}});
        // A body cut short after some files were complete: those are saved and logged, and the
        // answer must say so, or a client that retries would send them twice.
        if (stop_ == Stop::MALFORMED && count_ == 0)
            return json_response(400, {{"success", false}, {"message", "Requête invalide"}});
        if (!saw_files_) return json_response(400, {{"success", false}, {"message", "Aucun fichier"}});
        // `files` (the saved names, in order) lets the page show where each file went.
        if (count_ > 0) {
            flush_folder(folder_);
            return json_response(200, {{"success", true},
                                       {"message", std::to_string(count_) + " fichier(s) transféré(s) avec succès"},
                                       {"count", count_},
                                       {"files", saved_}});
        }
        return json_response(400, {{"success", false}, {"message", "Aucun fichier transféré"}, {"errors", errors_}});
    }

    void abort() override {
        cut_part();
        close_post_processor();
        guard_.reset();
        done_ = true;
    }

private:
    enum class Stop { NONE, REFUSED, MALFORMED, FAILED, ANSWERED };
    enum class Role { IGNORED, TOKEN, LAST_MODIFIED, SLICE_FIELD, FILE, SLICE, SKIPPED };
    // A slice at the offset held is appended; one before it is a replay, read and dropped.
    enum class SliceMode { APPEND, REPLAY };

    static MHD_Result iterate(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                              const char* data, std::uint64_t off, std::size_t size) {
        auto* self = static_cast<UploadReceiver*>(cls);
        try {
            return self->on_data(key ? key : "", filename, data, off, size) ? MHD_YES : MHD_NO;
        } catch (...) {
            // A folder that can't be made, no random source: the request ends with a 500.
            self->stop_ = Stop::FAILED;
            self->cut_part();
            return MHD_NO;
        }
    }

    bool on_data(std::string_view key, const char* filename, const char* data, std::uint64_t off, std::size_t size) {
        if (stop_ != Stop::NONE || done_) return false;
        // The post-processor may start a part twice with offset 0, first with no bytes, when a
        // network read ends just inside it: only a different key or name, or a part that already
        // has bytes, makes a new one.
        const bool is_file = filename != nullptr;
        const bool new_part = !in_part_ || (off == 0 && (key != part_key_ || is_file != part_is_file_ ||
                                                         (is_file && part_filename_ != filename) || part_has_bytes_));
        if (new_part && !start_part(key, filename)) return false;
        if (size > 0) part_has_bytes_ = true;
        return on_part_bytes(data, size);
    }

    bool start_part(std::string_view key, const char* filename) {
        end_part();
        in_part_ = true;
        part_key_ = key;
        part_is_file_ = filename != nullptr;
        part_filename_ = filename ? filename : "";
        part_has_bytes_ = false;
        role_ = Role::IGNORED;

        if (!part_is_file_) {
            if (key == "token" && !token_seen_) {
                // Only the first value of the field counts.
                token_seen_ = true;
                role_ = Role::TOKEN;
            } else if (key == "last_modified") {
                role_ = Role::LAST_MODIFIED;
                last_modified_text_.clear();
            } else if (std::string* field = slice_field(key); field && !saw_files_) {
                // Any of these before the first file makes the request one slice of a file sent
                // in several; after it, the request is an ordinary upload and they mean nothing.
                sliced_ = true;
                role_ = Role::SLICE_FIELD;
                slice_field_ = field;
                field->clear();
            }
            return true;
        }
        if (key != "files[]") return true;

        // Nothing from a client without the token touches the disk.
        if (!token_accepted()) {
            stop_ = Stop::REFUSED;
            return false;
        }
        if (sliced_) {
            // One file per slice request; anything after it is not part of the exchange.
            if (saw_files_) {
                role_ = Role::SKIPPED;
                return true;
            }
            saw_files_ = true;
            part_mtime_ = std::exchange(pending_mtime_, std::nullopt);
            return start_slice();
        }
        saw_files_ = true;
        part_mtime_ = std::exchange(pending_mtime_, std::nullopt);
        if (part_filename_.empty()) {
            // A file input sent with nothing chosen.
            role_ = Role::SKIPPED;
            return true;
        }
        if (!folder_ready_) {
            ensure_folder(folder_);
            folder_ready_ = true;
        }
        if (!guard_) guard_.emplace(*ctx_.state);
        open_temp();
        return true;
    }

    std::string* slice_field(std::string_view key) {
        if (key == "upload_id") return &upload_id_;
        if (key == "offset") return &offset_text_;
        if (key == "total") return &total_text_;
        return nullptr;
    }

    bool on_part_bytes(const char* data, std::size_t size) {
        switch (role_) {
            case Role::TOKEN:
                append_field(token_value_, data, size);
                break;
            case Role::LAST_MODIFIED:
                append_field(last_modified_text_, data, size);
                break;
            case Role::SLICE_FIELD:
                append_field(*slice_field_, data, size);
                break;
            case Role::FILE: {
                if (size == 0) break;
                std::error_code ec;
                if (ctx_.upload_write_fault) ec = ctx_.upload_write_fault(part_filename_);
                if (!ec) platform::write_all(fd_, data, size, ec);
                if (ec) fail_part(ec);
                break;
            }
            case Role::SLICE:
                return size == 0 || slice_bytes(data, size);
            default:
                break;
        }
        return true;
    }

    static void append_field(std::string& value, const char* data, std::size_t size) {
        if (value.size() >= MAX_FIELD_SIZE) return;
        value.append(data, std::min(size, MAX_FIELD_SIZE - value.size()));
    }

    bool token_accepted() {
        if (!token_accepted_ && token_seen_ && !(in_part_ && role_ == Role::TOKEN)) {
            token_accepted_ = ctx_.token_ok(token_value_);
            // The rest of the body may take its time: it comes from the phone.
            if (token_accepted_ && tell_connection_) tell_connection_();
        }
        return token_accepted_;
    }

    void open_temp() {
        std::error_code ec;
        fd_ = create_temp(folder_, temp_, ec);
        if (fd_ >= 0) {
            role_ = Role::FILE;
            return;
        }
        record_error(ec);
        role_ = Role::SKIPPED;
    }

    // A new hidden file under a random name of our own in `folder`.
    static int create_temp(const std::filesystem::path& folder, std::filesystem::path& temp, std::error_code& ec) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            ec.clear();
            temp = folder / path_from_utf8(std::string(UPLOAD_TEMP_PREFIX) + random_hex(8) + ".part");
            const int fd = platform::create_new_hidden_file(temp, ec);
            if (fd >= 0) return fd;
            if (ec != std::errc::file_exists) break;
        }
        temp.clear();
        return -1;
    }

    // The part is complete: give it its final name, never over an existing file.
    void end_part() {
        if (!in_part_) return;
        in_part_ = false;
        if (role_ == Role::LAST_MODIFIED) pending_mtime_ = plausible_mtime(last_modified_text_, ctx_.clock->now());
        if (role_ == Role::SLICE) {
            end_slice();
            return;
        }
        if (role_ != Role::FILE) return;
        role_ = Role::SKIPPED;

        std::error_code ec;
        const int fd = std::exchange(fd_, -1);
        // On the disk before it gets its name and the phone hears it is saved.
        const bool flushed = platform::flush_file(fd, ec);
        std::error_code close_ec;
        if (!platform::close_file(fd, close_ec) && flushed) ec = close_ec;
        if (ec) {
            drop_part(ec);
            return;
        }
        std::string name;
        if (publish(temp_, folder_, name, ec)) {
            temp_.clear();
            return;
        }
        drop_part(ec);
    }

    // Gives a complete temporary file its stamped name in `folder` and logs it.
    bool publish(const std::filesystem::path& temp, const std::filesystem::path& folder, std::string& name,
                 std::error_code& ec) {
        if (part_mtime_) {
            std::error_code ignored;  // the date is a courtesy; the file is saved either way
            platform::set_modification_time(temp, *part_mtime_, ignored);
        }
        const auto [stem, ext] = split_extension(sanitize_filename(part_filename_));
        const std::string stamp = format_local_time(ctx_.clock->now(), "%Y%m%d_%H%M%S");
        for (int n = 1; n <= MAX_NAME_SUFFIX; ++n) {
            name = stem + "_" + stamp;
            if (n > 1) {
                name += '_';
                name += std::to_string(n);
            }
            name += ext;
            ec.clear();
            if (platform::rename_no_replace(temp, folder / path_from_utf8(name), ec)) {
                ++count_;
                saved_.push_back(name);
                ctx_.post_log("✓ Fichier reçu: " + name);
                std::error_code size_ec;
                const auto info = platform::file_info_at(folder / path_from_utf8(name), size_ec);
                ctx_.file_received(name, info ? info->size : 0, folder);
                return true;
            }
            if (ec != std::errc::file_exists) break;
        }
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        return false;
    }

    // ---- Files sent in slices ----

    void answer(Response r) { slice_answer_ = std::move(r); }
    // Ends the exchange with `r`; the rest of the body is read and dropped.
    bool refuse_slice(Response r) {
        answer(std::move(r));
        stop_ = Stop::ANSWERED;
        role_ = Role::SKIPPED;
        return false;
    }
    static Response slice_held(std::uint64_t received) {
        return json_response(200, {{"success", true}, {"received", received}});
    }
    static Response slice_conflict(std::uint64_t received) {
        return json_response(
            409,
            {{"success", false}, {"message", "Position inattendue dans le fichier envoyé"}, {"received", received}});
    }
    static Response slice_invalid(std::optional<std::uint64_t> received) {
        nlohmann::json j = {{"success", false}, {"message", "Requête invalide"}};
        if (received) j["received"] = *received;
        return json_response(400, j);
    }
    Response slice_error(const std::error_code& ec, std::uint64_t received) {
        return json_response(500, {{"success", false},
                                   {"message", "Impossible d'enregistrer " + part_filename_ + " : " + error_text(ec)},
                                   {"received", received}});
    }
    static Response slice_published(const std::string& name, std::uint64_t total) {
        return json_response(200, {{"success", true},
                                   {"message", "1 fichier(s) transféré(s) avec succès"},
                                   {"count", 1},
                                   {"files", nlohmann::json::array({name})},
                                   {"received", total}});
    }

    bool start_slice() {
        const auto offset = parse_count(offset_text_);
        const auto total = parse_count(total_text_);
        if (!valid_upload_id(upload_id_) || !offset || !total || *offset > *total || part_filename_.empty())
            return refuse_slice(slice_invalid(std::nullopt));
        remove_stale_uploads(ctx_);
        if (!folder_ready_) {
            ensure_folder(folder_);
            folder_ready_ = true;
        }
        if (!guard_) guard_.emplace(*ctx_.state);

        SlicedUploads& table = *ctx_.sliced_uploads;
        std::shared_ptr<SlicedUpload> up;
        {
            std::lock_guard lock(table.m);
            const auto it = table.by_id.find(upload_id_);
            if (it != table.by_id.end()) {
                up = it->second;
            } else {
                // Unknown here: the client starts from the beginning, or the program restarted.
                if (*offset != 0) return refuse_slice(slice_conflict(0));
                // Refused before a byte is written, so the phone can say so at once.
                const auto free = free_space_of(ctx_, folder_);
                if (free && *free < *total + FREE_SPACE_MARGIN)
                    return refuse_slice(disk_full(*total + FREE_SPACE_MARGIN, *free, 0));
                std::error_code ec;
                auto fresh = std::make_shared<SlicedUpload>();
                const int fd = create_temp(folder_, fresh->temp, ec);
                if (fd < 0) return refuse_slice(slice_error(ec, 0));
                std::error_code ignored;
                platform::close_file(fd, ignored);
                fresh->folder = folder_;
                fresh->total = *total;
                up = fresh;
                table.by_id.emplace(upload_id_, fresh);
            }
            ticket_ = ++table.last_ticket;
            up->last_activity = ctx_.clock->now();
            up->flag_until = std::chrono::steady_clock::now() + SLICE_GAP_GRACE;
            update_transfer_hold(ctx_, table);
        }

        std::lock_guard entry(up->m);
        slice_received_ = up->held;
        if (up->total != *total) return refuse_slice(slice_conflict(up->held));
        if (up->published_name) {
            // The last slice again, its answer lost: the same answer, nothing saved twice.
            return refuse_slice(slice_published(*up->published_name, up->total));
        }
        if (*offset > up->held) return refuse_slice(slice_conflict(up->held));
        up_ = up;
        slice_offset_ = *offset;
        slice_size_ = 0;
        role_ = Role::SLICE;
        if (*offset < up->held) {
            slice_mode_ = SliceMode::REPLAY;
            return true;
        }
        std::error_code ec;
        const int fd = platform::open_for_writing(up->temp, ec);
        // Whatever an earlier request left past the bytes held goes.
        if (fd >= 0 && platform::truncate_file(fd, up->held, ec)) {
            slice_mode_ = SliceMode::APPEND;
            fd_ = fd;
            up->writer = ticket_;
            return true;
        }
        std::error_code ignored;
        if (fd >= 0) platform::close_file(fd, ignored);
        up_.reset();
        return refuse_slice(slice_error(ec, up->held));
    }

    bool slice_bytes(const char* data, std::size_t size) {
        SlicedUpload& up = *up_;
        std::lock_guard entry(up.m);
        if (slice_mode_ == SliceMode::REPLAY) {
            slice_size_ += size;
            if (slice_offset_ + slice_size_ > up.total) return refuse_slice(slice_invalid(up.held));
            return true;
        }
        if (up.writer != ticket_) {
            // A newer request took over this file.
            close_slice_file();
            return refuse_slice(slice_conflict(up.held));
        }
        if (up.held + slice_size_ + size > up.total) {
            release_slice(up);
            return refuse_slice(slice_invalid(up.held));
        }
        std::error_code ec;
        if (ctx_.upload_write_fault) ec = ctx_.upload_write_fault(part_filename_);
        if (!ec) platform::write_all(fd_, data, size, ec);
        if (!ec) {
            slice_size_ += size;
            return true;
        }
        release_slice(up);
        if (ec == std::errc::no_space_on_device) {
            const auto free = free_space_of(ctx_, up.folder);
            return refuse_slice(disk_full(up.total - up.held, free.value_or(0), up.held));
        }
        return refuse_slice(slice_error(ec, up.held));
    }

    // Drops the bytes of the slice under way: the file holds what it held before it.
    void release_slice(SlicedUpload& up) {
        if (up.writer == ticket_) {
            std::error_code ignored;
            platform::truncate_file(fd_, up.held, ignored);
            up.writer = 0;
        }
        close_slice_file();
        slice_received_ = up.held;
    }

    void close_slice_file() {
        if (fd_ < 0) return;
        std::error_code ignored;
        platform::close_file(std::exchange(fd_, -1), ignored);
    }

    // The slice's part ended where a form part ends.
    void end_slice() {
        role_ = Role::SKIPPED;
        const auto up_ptr = std::exchange(up_, nullptr);
        SlicedUpload& up = *up_ptr;
        bool finished = false;
        {
            std::lock_guard entry(up.m);
            slice_received_ = up.held;
            if (slice_mode_ == SliceMode::REPLAY) {
                answer(slice_offset_ + slice_size_ <= up.held ? slice_held(up.held) : slice_conflict(up.held));
                return;
            }
            if (up.writer != ticket_) {
                close_slice_file();
                answer(slice_conflict(up.held));
                return;
            }
            up.writer = 0;
            up.held += slice_size_;
            slice_received_ = up.held;
            if (up.held < up.total) {
                close_slice_file();
                answer(slice_held(up.held));
            } else {
                finished = finish_sliced_file(up);
            }
        }
        std::lock_guard lock(ctx_.sliced_uploads->m);
        up.last_activity = ctx_.clock->now();
        up.flag_until = std::chrono::steady_clock::now() + SLICE_GAP_GRACE;
        if (finished) up.finished = true;
        update_transfer_hold(ctx_, *ctx_.sliced_uploads);
    }

    // The last byte arrived: flush, publish as a one-request upload would. Under the entry's lock.
    bool finish_sliced_file(SlicedUpload& up) {
        std::error_code ec;
        const int fd = std::exchange(fd_, -1);
        const bool flushed = platform::flush_file(fd, ec);
        std::error_code close_ec;
        if (!platform::close_file(fd, close_ec) && flushed) ec = close_ec;
        std::string name;
        if (!ec && publish(up.temp, up.folder, name, ec)) {
            flush_folder(up.folder);
            up.published_name = name;
            answer(slice_published(name, up.total));
            return true;
        }
        // The bytes can't be trusted or named: the file starts over.
        std::error_code ignored;
        platform::remove_regular_file(up.temp, ignored);
        ignored.clear();
        if (const int again = platform::create_new_hidden_file(up.temp, ignored); again >= 0)
            platform::close_file(again, ignored);
        up.held = 0;
        slice_received_ = 0;
        answer(ec == std::errc::no_space_on_device ? disk_full(up.total, free_space_of(ctx_, up.folder).value_or(0), 0)
                                                   : slice_error(ec, 0));
        return false;
    }

    static void flush_folder(const std::filesystem::path& folder) {
        std::error_code ignored;  // the files themselves are on the disk already
        platform::flush_folder(folder, ignored);
    }

    // A write failed: this part is lost, the others go on.
    void fail_part(const std::error_code& ec) {
        std::error_code ignored;
        platform::close_file(std::exchange(fd_, -1), ignored);
        drop_part(ec);
        role_ = Role::SKIPPED;
    }

    void drop_part(const std::error_code& ec) {
        remove_temp();
        record_error(ec);
    }

    void record_error(const std::error_code& ec) {
        errors_.push_back("Impossible d'enregistrer " + part_filename_ + " : " + error_text(ec));
    }

    // The request ends while a file is still arriving: nothing of it stays.
    void cut_part() {
        if (role_ == Role::FILE) {
            std::error_code ignored;
            platform::close_file(std::exchange(fd_, -1), ignored);
            remove_temp();
            role_ = Role::SKIPPED;
        } else if (role_ == Role::SLICE) {
            const auto up = std::exchange(up_, nullptr);
            {
                std::lock_guard entry(up->m);
                release_slice(*up);
            }
            role_ = Role::SKIPPED;
            std::lock_guard lock(ctx_.sliced_uploads->m);
            up->last_activity = ctx_.clock->now();
            up->flag_until = std::chrono::steady_clock::now() + SLICE_GAP_GRACE;
            update_transfer_hold(ctx_, *ctx_.sliced_uploads);
        }
        in_part_ = false;
    }

    void remove_temp() {
        if (temp_.empty()) return;
        std::error_code ignored;
        platform::remove_regular_file(temp_, ignored);
        temp_.clear();
    }

    void close_post_processor() {
        if (!pp_) return;
        // Destroying it may still hand over data; nothing more is taken.
        done_ = true;
        MHD_destroy_post_processor(std::exchange(pp_, nullptr));
    }

    const ServerContext& ctx_;
    const std::filesystem::path folder_;
    const std::function<void()> tell_connection_;  // the token is shown: lifts the stranger's deadline
    MHD_PostProcessor* pp_ = nullptr;
    Stop stop_ = Stop::NONE;
    bool done_ = false;

    bool token_seen_ = false;
    bool token_accepted_ = false;
    std::string token_value_;
    std::string last_modified_text_;
    std::optional<std::chrono::system_clock::time_point> pending_mtime_;

    bool in_part_ = false;
    std::string part_key_;
    bool part_is_file_ = false;
    std::string part_filename_;
    bool part_has_bytes_ = false;
    Role role_ = Role::IGNORED;
    std::optional<std::chrono::system_clock::time_point> part_mtime_;
    std::filesystem::path temp_;
    int fd_ = -1;

    // A slice of a file sent in several requests.
    bool sliced_ = false;
    std::string upload_id_;
    std::string offset_text_;
    std::string total_text_;
    std::string* slice_field_ = nullptr;
    std::shared_ptr<SlicedUpload> up_;
    std::uint64_t ticket_ = 0;
    SliceMode slice_mode_ = SliceMode::APPEND;
    std::uint64_t slice_offset_ = 0;
    std::uint64_t slice_size_ = 0;
    std::uint64_t slice_received_ = 0;
    std::optional<Response> slice_answer_;

    bool folder_ready_ = false;
    bool saw_files_ = false;
    std::optional<TransferGuard> guard_;
    int count_ = 0;
    std::vector<std::string> saved_;
    std::vector<std::string> errors_;
};

}  // namespace

std::unique_ptr<BodyReceiver> upload(const ServerContext& ctx, const Request& req) {
    return std::make_unique<UploadReceiver>(ctx, req);
}

void add_upload_routes(Router& router, const ServerContext& ctx) {
    router.add_body(
        "POST", "/upload", [&ctx](const Request& req) { return upload(ctx, req); },
        [](const Request&) { return upload_too_large(); });
}

}  // namespace plovarin
