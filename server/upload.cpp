#include "server/upload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii_text.h"
#include "core/error_text.h"
#include "core/paths.h"
#include "core/platform.h"
#include "server/filename.h"
#include "server/http/multipart_reader.h"
#include "server/http/url.h"
#include "server/received_file.h"
#include "server/routes.h"
#include "server/sliced_uploads.h"

namespace plovarin {

namespace {

// Text fields we read are short; anything longer is junk and is cut here, not stored whole.
constexpr std::size_t MAX_FIELD_SIZE = 256;
// Earliest modification time taken from the phone: 1990-01-01 00:00:00 UTC, in milliseconds.
constexpr std::int64_t EARLIEST_MTIME_MS = 631152000000;

Response upload_refused() { return json_response(403, {{"success", false}, {"message", "Token invalide"}}); }

// A file part came before any token field: nothing is written before the token is known, so
// the client must send it first.
Response token_not_first() {
    return json_response(
        403, {{"success", false}, {"message", "Token invalide : le champ token doit être envoyé avant les fichiers"}});
}

Response upload_too_large() {
    return json_response(413, {{"success", false}, {"message", "Requête trop volumineuse"}});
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

void append_field(std::string& value, const char* data, std::size_t size) {
    if (value.size() >= MAX_FIELD_SIZE) return;
    value.append(data, std::min(size, MAX_FIELD_SIZE - value.size()));
}

// POST /upload, one request: the form's fields and parts as the reader finds them, each file
// written as it arrives, by itself or as a slice of a file sent in several requests.
class UploadReceiver final : public BodyReceiver, private MultipartReader::Handler {
public:
    UploadReceiver(const ServerContext& ctx, const Request& req) : ctx_(ctx), tell_connection_(req.token_seen) {
        // Nothing for a body that is not a form: the token can't be read, so it is refused.
        if (const auto type = req.header ? req.header("Content-Type") : std::nullopt) {
            reader_ = MultipartReader::for_type(*type, *this);
            url_encoded_ =
                !reader_ && ascii_lower(type->substr(0, type->find(';'))) == "application/x-www-form-urlencoded";
        }
    }

    ~UploadReceiver() override { abort(); }

    bool feed(const char* data, std::size_t size) override {
        if (url_encoded_ && !done_) {
            // A form without files: only its token is of use, to say that no file came.
            append_field(url_encoded_body_, data, size);
            return url_encoded_body_.size() < MAX_FIELD_SIZE;
        }
        if (stop_ != Stop::NONE || done_ || !reader_) return false;
        try {
            if (reader_->feed(data, size)) return true;
        } catch (...) {
            // A folder that can't be made, no random source: the request ends with a 500.
            stop_ = Stop::FAILED;
        }
        // Our own refusal, or a body that is not a form.
        if (stop_ == Stop::NONE) stop_ = Stop::MALFORMED;
        cut_part();
        return false;
    }

    bool read_rest() const override { return stop_ != Stop::CUT; }

    Response finish() override {
        // A file part left open by a body that stops short is incomplete and is not published.
        if (reader_ && stop_ == Stop::NONE && !reader_->finish()) stop_ = Stop::MALFORMED;
        if (url_encoded_) read_url_encoded_token();
        cut_part();
        done_ = true;
        guard_.reset();

        if (stop_ == Stop::FAILED) return server_error();
        if (!token_accepted()) return stop_ == Stop::REFUSED && !token_seen_ ? token_not_first() : upload_refused();
        if (slice_answer_) return std::move(*slice_answer_);
        if (sliced_ && saw_files_)  // a slice cut short: what is held is as before it
            return json_response(400,
                                 {{"success", false}, {"message", "Requête invalide"}, {"received", slice_received_}});
        // A body cut short after some files were complete: those are saved and logged, and the
        // answer must say so, or a client that retries would send them twice.
        if (stop_ == Stop::MALFORMED && count_ == 0)
            return json_response(400, {{"success", false}, {"message", "Requête invalide"}});
        if (!saw_files_) return json_response(400, {{"success", false}, {"message", "Aucun fichier"}});
        if (count_ > 0) {
            for (const auto& folder : folders_) {
                std::error_code ignored;  // the files themselves are on the disk already
                platform::flush_folder(folder, ignored);
            }
            // `files` (the saved names, in order) lets the page show where each file went;
            // `errors` names those lost on the way.
            nlohmann::json answer = {{"success", true},
                                     {"message", std::to_string(count_) + " fichier(s) transféré(s) avec succès"},
                                     {"count", count_},
                                     {"files", saved_}};
            if (!errors_.empty()) answer["errors"] = errors_;
            return json_response(200, answer);
        }
        return json_response(400, {{"success", false}, {"message", "Aucun fichier transféré"}, {"errors", errors_}});
    }

    void abort() override {
        cut_part();
        guard_.reset();
        done_ = true;
    }

private:
    enum class Stop { NONE, REFUSED, MALFORMED, FAILED, ANSWERED, CUT };
    enum class Role { IGNORED, TOKEN, LAST_MODIFIED, SLICE_FIELD, FILE, SLICE, SKIPPED };

    bool part_begin(const MultipartReader::PartHead& head) override {
        role_ = Role::IGNORED;
        part_filename_ = head.filename.value_or("");
        if (!head.filename) {
            if (head.name == "token" && !token_seen_) {
                // Only the first value of the field counts.
                token_seen_ = true;
                role_ = Role::TOKEN;
            } else if (head.name == "last_modified") {
                role_ = Role::LAST_MODIFIED;
                last_modified_text_.clear();
            } else if (head.name == "ahead" && !saw_files_) {
                // Says that a slice may be kept past the bytes held; by itself it makes no slice.
                role_ = Role::SLICE_FIELD;
                slice_field_ = &ahead_text_;
                ahead_text_.clear();
            } else if (std::string* field = slice_field(head.name); field && !saw_files_) {
                // Any of these before the first file makes the request one slice of a file sent
                // in several; after it, the request is an ordinary upload and they mean nothing.
                sliced_ = true;
                role_ = Role::SLICE_FIELD;
                slice_field_ = field;
                field->clear();
            }
            return true;
        }
        if (head.name != "files[]") return true;

        // Nothing from a client without the token touches the disk.
        if (!token_accepted()) {
            stop_ = Stop::REFUSED;
            return false;
        }
        const auto mtime = std::exchange(pending_mtime_, std::nullopt);
        if (sliced_) {
            // One file per slice request; anything after it is not part of the exchange.
            if (saw_files_) {
                role_ = Role::SKIPPED;
                return true;
            }
            saw_files_ = true;
            return start_slice(mtime);
        }
        saw_files_ = true;
        part_mtime_ = mtime;
        if (part_filename_.empty()) {
            // A file input sent with nothing chosen.
            role_ = Role::SKIPPED;
            return true;
        }
        if (!guard_) guard_.emplace(*ctx_.state);
        begin_folder_ = ctx_.state->reception_folder();
        ensure_folder(begin_folder_);
        std::error_code ec;
        fd_ = FileDescriptor(received_file::create(begin_folder_, temp_, ec));
        if (!fd_) {
            record_error(ec);
            role_ = Role::SKIPPED;
            return true;
        }
        role_ = Role::FILE;
        return true;
    }

    bool part_data(const char* data, std::size_t size) override {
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
                std::error_code ec;
                if (ctx_.upload_write_fault) ec = ctx_.upload_write_fault(part_filename_);
                if (!ec) platform::write_all(fd_.get(), data, size, ec);
                if (ec) {
                    // This file is lost, the others go on.
                    fd_ = FileDescriptor();
                    drop_file(ec);
                }
                break;
            }
            case Role::SLICE:
                switch (slice_->data(data, size)) {
                    case SliceReceiver::Fed::MORE:
                        break;
                    case SliceReceiver::Fed::REFUSED:
                        slice_answer_ = slice_->answer();
                        end_slice_request(Stop::ANSWERED);
                        return false;
                    case SliceReceiver::Fed::CUT:
                        end_slice_request(Stop::CUT);
                        return false;
                }
                break;
            default:
                break;
        }
        return true;
    }

    bool part_end() override {
        const Role role = std::exchange(role_, Role::IGNORED);
        if (role == Role::LAST_MODIFIED) pending_mtime_ = plausible_mtime(last_modified_text_, ctx_.clock->now());
        if (role == Role::FILE) publish_file();
        if (role == Role::SLICE) {
            slice_answer_ = slice_->end();
            slice_.reset();
        }
        return true;
    }

    void read_url_encoded_token() {
        std::string_view rest = url_encoded_body_;
        while (!rest.empty() && !token_seen_) {
            const auto amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
            const auto eq = pair.find('=');
            if (pair.substr(0, eq) != "token") continue;
            token_seen_ = true;
            token_value_ = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true).value_or("");
        }
    }

    std::string* slice_field(std::string_view key) {
        if (key == "upload_id") return &upload_id_;
        if (key == "offset") return &offset_text_;
        if (key == "total") return &total_text_;
        return nullptr;
    }

    bool token_accepted() {
        if (!token_accepted_ && token_seen_ && role_ != Role::TOKEN) {
            token_accepted_ = ctx_.token_ok(token_value_);
            // The rest of the body may take its time: it comes from the phone.
            if (token_accepted_ && tell_connection_) tell_connection_();
        }
        return token_accepted_;
    }

    // The file's last byte arrived: on the disk, then its name, in the reception folder of now.
    void publish_file() {
        std::error_code ec;
        const auto folder = ctx_.state->reception_folder();
        const auto name =
            received_file::complete(fd_.release(), temp_, folder, part_filename_, part_mtime_, ctx_.clock->now(), ec);
        if (!name) {
            drop_file(ec);
            return;
        }
        temp_.clear();
        ++count_;
        saved_.push_back(*name);
        if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
        ctx_.post_log(received_file::log_line(*name, folder, folder != begin_folder_));
        std::error_code size_ec;
        const auto info = platform::file_info_at(folder / path_from_utf8(*name), size_ec);
        ctx_.file_received(*name, info ? info->size : 0, folder);
    }

    bool start_slice(std::optional<std::chrono::system_clock::time_point> mtime) {
        SliceFields fields;
        fields.upload_id = upload_id_;
        fields.client_name = part_filename_;
        fields.mtime = mtime;
        const auto offset = parse_count(offset_text_);
        const auto total = parse_count(total_text_);
        if (!valid_upload_id(upload_id_) || !offset || !total || *offset > *total || part_filename_.empty()) {
            slice_answer_ = json_response(400, {{"success", false}, {"message", "Requête invalide"}});
            stop_ = Stop::ANSWERED;
            return false;
        }
        fields.offset = *offset;
        fields.total = *total;
        fields.ahead = ahead_text_ == "1";
        if (!guard_) guard_.emplace(*ctx_.state);
        Response refusal;
        slice_ = ctx_.sliced_uploads->begin(ctx_, fields, refusal);
        if (!slice_) {
            slice_answer_ = std::move(refusal);
            stop_ = Stop::ANSWERED;
            return false;
        }
        role_ = Role::SLICE;
        return true;
    }

    void end_slice_request(Stop why) {
        slice_received_ = slice_->abort();
        slice_.reset();
        role_ = Role::SKIPPED;
        stop_ = why;
    }

    // A file that can't be saved: its bytes go, the answer and the log say so.
    void drop_file(const std::error_code& ec) {
        received_file::discard(temp_);
        temp_.clear();
        record_error(ec);
        role_ = Role::SKIPPED;
    }

    void record_error(const std::error_code& ec) {
        std::string text = "Impossible d'enregistrer " + part_filename_ + " : " + error_text(ec);
        ctx_.post_log("✗ " + text);
        errors_.push_back(std::move(text));
    }

    // The request ends while a file is still arriving: nothing of it stays.
    void cut_part() {
        if (role_ == Role::FILE) {
            fd_ = FileDescriptor();
            received_file::discard(temp_);
            temp_.clear();
        } else if (role_ == Role::SLICE && slice_) {
            slice_received_ = slice_->abort();
            slice_.reset();
        }
        role_ = Role::SKIPPED;
    }

    const ServerContext& ctx_;
    const std::function<void()> tell_connection_;  // the token is shown: lifts the stranger's deadline
    std::optional<MultipartReader> reader_;
    bool url_encoded_ = false;
    std::string url_encoded_body_;
    Stop stop_ = Stop::NONE;
    bool done_ = false;

    bool token_seen_ = false;
    bool token_accepted_ = false;
    std::string token_value_;
    std::string last_modified_text_;
    std::optional<std::chrono::system_clock::time_point> pending_mtime_;

    Role role_ = Role::IGNORED;
    std::string part_filename_;
    std::optional<std::chrono::system_clock::time_point> part_mtime_;
    std::filesystem::path begin_folder_;  // where the file under way began
    std::filesystem::path temp_;
    FileDescriptor fd_;

    // A slice of a file sent in several requests.
    bool sliced_ = false;
    std::string upload_id_;
    std::string offset_text_;
    std::string total_text_;
    std::string ahead_text_;
    std::string* slice_field_ = nullptr;
    std::unique_ptr<SliceReceiver> slice_;
    std::uint64_t slice_received_ = 0;
    std::optional<Response> slice_answer_;

    bool saw_files_ = false;
    std::optional<TransferGuard> guard_;
    int count_ = 0;
    std::vector<std::string> saved_;
    std::vector<std::filesystem::path> folders_;  // where files were saved
    std::vector<std::string> errors_;
};

}  // namespace

std::unique_ptr<BodyReceiver> upload(const ServerContext& ctx, const Request& req) {
    return std::make_unique<UploadReceiver>(ctx, req);
}

void remove_stale_uploads(const ServerContext& ctx) {
    if (ctx.sliced_uploads) ctx.sliced_uploads->sweep(ctx);
}

void add_upload_routes(Router& router, const ServerContext& ctx) {
    router.add_body(
        "POST", "/upload", [&ctx](const Request& req) { return upload(ctx, req); },
        [](const Request&) { return upload_too_large(); });
}

}  // namespace plovarin
