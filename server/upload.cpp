#include "server/upload.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/platform.h"
#include "server/filename.h"
#include "server/routes.h"

namespace plovarin {

namespace {

// The post-processor's own buffer: part headers must fit in it. File bytes do not go through
// it; they are handed over straight from the connection's read buffer.
constexpr std::size_t POST_BUFFER_SIZE = 64 * 1024;
// Text fields we read are short; anything longer is junk and is cut here, not stored whole.
constexpr std::size_t MAX_FIELD_SIZE = 256;
// Names tried after the plain one is taken: stem_stamp_2.ext ... stem_stamp_999.ext.
constexpr int MAX_NAME_SUFFIX = 999;
// Earliest modification time taken from the phone: 1990-01-01 00:00:00 UTC, in milliseconds.
constexpr std::int64_t EARLIEST_MTIME_MS = 631152000000;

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

class UploadReceiver final : public BodyReceiver {
public:
    UploadReceiver(const ServerContext& ctx, const Request& req) : ctx_(ctx), folder_(ctx.state->reception_folder()) {
        // Nothing for a body that is not a form: the token can't be read, so it is refused.
        if (req.connection) pp_ = MHD_create_post_processor(req.connection, POST_BUFFER_SIZE, &iterate, this);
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
        if (stop_ == Stop::MALFORMED) return json_response(400, {{"success", false}, {"message", "Requête invalide"}});
        if (!saw_files_) return json_response(400, {{"success", false}, {"message", "Aucun fichier"}});
        // `files` (the saved names, in order) lets the page show where each file went.
        if (count_ > 0)
            return json_response(200, {{"success", true},
                                       {"message", std::to_string(count_) + " fichier(s) transféré(s) avec succès"},
                                       {"count", count_},
                                       {"files", saved_}});
        return json_response(400, {{"success", false}, {"message", "Aucun fichier transféré"}, {"errors", errors_}});
    }

    void abort() override {
        cut_part();
        close_post_processor();
        guard_.reset();
        done_ = true;
    }

private:
    enum class Stop { NONE, REFUSED, MALFORMED, FAILED };
    enum class Role { IGNORED, TOKEN, LAST_MODIFIED, FILE, SKIPPED };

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
            }
            return true;
        }
        if (key != "files[]") return true;

        // Nothing from a client without the token touches the disk.
        if (!token_accepted()) {
            stop_ = Stop::REFUSED;
            return false;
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

    bool on_part_bytes(const char* data, std::size_t size) {
        switch (role_) {
            case Role::TOKEN:
                append_field(token_value_, data, size);
                break;
            case Role::LAST_MODIFIED:
                append_field(last_modified_text_, data, size);
                break;
            case Role::FILE: {
                if (size == 0) break;
                std::error_code ec;
                if (ctx_.upload_write_fault) ec = ctx_.upload_write_fault(part_filename_);
                if (!ec) platform::write_all(fd_, data, size, ec);
                if (ec) fail_part(ec);
                break;
            }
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
        if (!token_accepted_ && token_seen_ && !(in_part_ && role_ == Role::TOKEN))
            token_accepted_ = ctx_.token_ok(token_value_);
        return token_accepted_;
    }

    void open_temp() {
        std::error_code ec;
        for (int attempt = 0; attempt < 8; ++attempt) {
            ec.clear();
            temp_ = folder_ / path_from_utf8(std::string(UPLOAD_TEMP_PREFIX) + random_hex(8) + ".part");
            fd_ = platform::create_new_hidden_file(temp_, ec);
            if (fd_ >= 0) {
                role_ = Role::FILE;
                return;
            }
            if (ec != std::errc::file_exists) break;
        }
        temp_.clear();
        record_error(ec);
        role_ = Role::SKIPPED;
    }

    // The part is complete: give it its final name, never over an existing file.
    void end_part() {
        if (!in_part_) return;
        in_part_ = false;
        if (role_ == Role::LAST_MODIFIED) pending_mtime_ = plausible_mtime(last_modified_text_, ctx_.clock->now());
        if (role_ != Role::FILE) return;
        role_ = Role::SKIPPED;

        std::error_code ec;
        const int fd = std::exchange(fd_, -1);
        if (!platform::close_file(fd, ec)) {
            drop_part(ec);
            return;
        }
        if (part_mtime_) {
            std::error_code ignored;  // the date is a courtesy; the file is saved either way
            platform::set_modification_time(temp_, *part_mtime_, ignored);
        }
        const auto [stem, ext] = split_extension(sanitize_filename(part_filename_));
        const std::string stamp = format_local_time(ctx_.clock->now(), "%Y%m%d_%H%M%S");
        for (int n = 1; n <= MAX_NAME_SUFFIX; ++n) {
            std::string name = stem + "_" + stamp;
            if (n > 1) {
                name += '_';
                name += std::to_string(n);
            }
            name += ext;
            ec.clear();
            if (platform::rename_no_replace(temp_, folder_ / path_from_utf8(name), ec)) {
                temp_.clear();
                ++count_;
                saved_.push_back(name);
                ctx_.post_log("✓ Fichier reçu: " + name);
                return;
            }
            if (ec != std::errc::file_exists) break;
        }
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        drop_part(ec);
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
        errors_.push_back("Impossible d'enregistrer " + part_filename_ + " : " + ec.message());
    }

    // The request ends while a file is still arriving: nothing of it stays.
    void cut_part() {
        if (role_ == Role::FILE) {
            std::error_code ignored;
            platform::close_file(std::exchange(fd_, -1), ignored);
            remove_temp();
            role_ = Role::SKIPPED;
        }
        in_part_ = false;
    }

    void remove_temp() {
        if (temp_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(temp_, ignored);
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
