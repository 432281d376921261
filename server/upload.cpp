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
#include "core/visible_text.h"
#include "server/filename.h"
#include "server/http/form_type.h"
#include "server/http/multipart_reader.h"
#include "server/http/url.h"
#include "server/published_files.h"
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

// A file part came before the token field: nothing is written before the token is known, so
// the client must send it first. The message stays that of any refusal; the detail says why.
Response token_not_first() {
    return json_response(403, {{"success", false},
                               {"message", "Token invalide"},
                               {"detail", "Le champ token doit être envoyé avant les fichiers"}});
}

// A form whose boundary can't be used: its parts can't be told apart, the token included.
Response unusable_boundary() {
    return json_response(400, {{"success", false},
                               {"message",
                                "Requête invalide : délimiteur du formulaire (boundary) absent ou "
                                "inutilisable, de 1 à 70 caractères"}});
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
        // Nothing for a body that is not a form: the token can't be read, so it is refused. A
        // form whose boundary we can't use is told so instead.
        if (const auto type = req.header ? req.header("Content-Type") : std::nullopt) {
            reader_ = MultipartReader::for_type(*type, *this);
            bad_boundary_ = !reader_ && is_form_data(*type);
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
        // After a refusal the form is still read, for the one thing left to tell: whether a
        // token field comes after the files.
        if ((stop_ != Stop::NONE && stop_ != Stop::REFUSED) || done_ || !reader_) return false;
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
        if (bad_boundary_) return unusable_boundary();
        if (stop_ == Stop::REFUSED || !token_accepted())
            return token_after_files_ ? token_not_first() : upload_refused();
        // A body that ends early is cut; one whose delimiters are broken is no form at all.
        const char* const invalid =
            reader_ && reader_->malformed() ? "Requête invalide : corps du formulaire mal formé" : "Requête invalide";
        if (slice_answer_) return std::move(*slice_answer_);
        if (sliced_ && saw_files_)  // a slice cut short: what is held is as before it
            return json_response(400, {{"success", false}, {"message", invalid}, {"received", slice_received_}});
        // A body cut short after some files were complete: those are saved and logged, and the
        // answer must say so, or a client that retries would send them twice.
        if (stop_ == Stop::MALFORMED && count_ == 0)
            return json_response(400, with_results({{"success", false}, {"message", invalid}}));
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
            return json_response(200, with_results(std::move(answer)));
        }
        return json_response(
            400, with_results({{"success", false}, {"message", "Aucun fichier transféré"}, {"errors", errors_}}));
    }

    void abort() override {
        cut_part();
        guard_.reset();
        done_ = true;
    }

private:
    enum class Stop { NONE, REFUSED, MALFORMED, FAILED, ANSWERED, CUT };
    enum class Role { IGNORED, TOKEN, LAST_MODIFIED, FILE_ID, SLICE_FIELD, FILE, AGAIN, SLICE, SKIPPED };

    // Each file part's result by its place in the request, for a client that sent ids: only
    // such a client reads them, and the others get the answers they always had.
    nlohmann::json with_results(nlohmann::json answer) const {
        if (any_id_) answer["results"] = results_;
        return answer;
    }

    nlohmann::json result_entry() const {
        nlohmann::json entry = {{"index", part_index_}};
        if (!part_id_.empty()) entry["id"] = part_id_;
        return entry;
    }

    bool part_begin(const MultipartReader::PartHead& head) override {
        if (stop_ == Stop::REFUSED) {
            // Nothing more is kept; once a token field shows, nothing more is to be learnt.
            role_ = Role::SKIPPED;
            if (!head.filename && head.name == "token" && !token_seen_) token_after_files_ = true;
            return !token_after_files_;
        }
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
            } else if (head.name == "file_id") {
                role_ = Role::FILE_ID;
                file_id_text_.clear();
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
            role_ = Role::SKIPPED;
            return true;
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
        part_index_ = next_index_++;
        part_id_ = std::exchange(pending_file_id_, std::string());
        if (!part_id_.empty()) any_id_ = true;
        if (part_filename_.empty()) {
            // A file input sent with nothing chosen.
            results_.push_back({{"index", part_index_}, {"skipped", true}});
            role_ = Role::SKIPPED;
            return true;
        }
        if (!part_id_.empty()) {
            if (auto earlier = ctx_.published_files->find(part_id_)) {
                // Sent again, its answer lost on the way: its bytes are read and dropped.
                again_ = std::move(earlier);
                role_ = Role::AGAIN;
                return true;
            }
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
        if (!part_id_.empty()) {
            ctx_.published_files->begin_writing(part_id_);
            writing_id_ = true;
        }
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
            case Role::FILE_ID:
                append_field(file_id_text_, data, size);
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
        // Any other value is no id, as if none was sent.
        if (role == Role::FILE_ID) pending_file_id_ = valid_upload_id(file_id_text_) ? file_id_text_ : std::string();
        if (role == Role::FILE) publish_file();
        if (role == Role::AGAIN) record_again(*std::exchange(again_, std::nullopt));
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
    // A file sent under an id is published by one request only: another that brought the same
    // file at the same time and published it first gives its result, and this copy goes.
    void publish_file() {
        const bool has_id = !part_id_.empty();
        if (has_id) {
            if (auto earlier = ctx_.published_files->claim(part_id_)) {
                fd_ = FileDescriptor();
                received_file::discard(temp_);
                temp_.clear();
                stop_writing_id();
                record_again(*earlier);
                return;
            }
        }
        std::error_code ec;
        const auto folder = ctx_.state->reception_folder();
        const auto name =
            received_file::complete(fd_.release(), temp_, folder, part_filename_, part_mtime_, ctx_.clock->now(), ec);
        if (!name) {
            if (has_id) ctx_.published_files->release(part_id_);
            drop_file(ec);
            return;
        }
        temp_.clear();
        std::error_code size_ec;
        const auto info = platform::file_info_at(folder / path_from_utf8(*name), size_ec);
        const std::uint64_t size = info ? info->size : 0;
        if (has_id) ctx_.published_files->publish(part_id_, PublishedFile{*name, size, folder});
        stop_writing_id();
        ++count_;
        saved_.push_back(*name);
        nlohmann::json entry = result_entry();
        entry["saved"] = *name;
        entry["size"] = size;
        results_.push_back(std::move(entry));
        if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
        ctx_.post_log(received_file::log_line(*name, folder, folder != begin_folder_));
        ctx_.file_received(*name, size, folder);
    }

    // A file already on the PC under this part's id: counted as saved, with the name it has,
    // and nothing written, logged or told again.
    void record_again(const PublishedFile& earlier) {
        ++count_;
        saved_.push_back(earlier.name);
        nlohmann::json entry = result_entry();
        entry["saved"] = earlier.name;
        entry["size"] = earlier.size;
        entry["again"] = true;
        results_.push_back(std::move(entry));
    }

    void stop_writing_id() {
        if (std::exchange(writing_id_, false)) ctx_.published_files->end_writing(part_id_);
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
        stop_writing_id();
        record_error(ec);
        role_ = Role::SKIPPED;
    }

    void record_error(const std::error_code& ec) {
        std::string text = "Impossible d'enregistrer " + part_filename_ + " : " + error_text(ec);
        ctx_.post_log("✗ " + visible_text(text));  // the answer keeps the name as the page sent it
        nlohmann::json entry = result_entry();
        entry["error"] = text;
        results_.push_back(std::move(entry));
        errors_.push_back(std::move(text));
    }

    // The request ends while a file is still arriving: nothing of it stays.
    void cut_part() {
        if (role_ == Role::FILE) {
            fd_ = FileDescriptor();
            received_file::discard(temp_);
            temp_.clear();
            stop_writing_id();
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
    bool bad_boundary_ = false;  // a form, but its boundary is missing or unusable
    std::string url_encoded_body_;
    Stop stop_ = Stop::NONE;
    bool done_ = false;

    bool token_seen_ = false;
    bool token_after_files_ = false;  // refused at a file part, then a token field came
    bool token_accepted_ = false;
    std::string token_value_;
    std::string last_modified_text_;
    std::optional<std::chrono::system_clock::time_point> pending_mtime_;
    std::string file_id_text_;
    std::string pending_file_id_;  // for the next file part

    Role role_ = Role::IGNORED;
    std::string part_filename_;
    std::optional<std::chrono::system_clock::time_point> part_mtime_;
    std::filesystem::path begin_folder_;  // where the file under way began
    std::filesystem::path temp_;
    FileDescriptor fd_;
    int next_index_ = 0;
    int part_index_ = 0;   // the file part's place among the request's file parts
    std::string part_id_;  // its id, when one came
    bool writing_id_ = false;
    std::optional<PublishedFile> again_;  // already on the PC under that id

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
    bool any_id_ = false;
    nlohmann::json results_ = nlohmann::json::array();
};

// Up to this many ids are looked up per question; the rest are not answered.
constexpr std::size_t MAX_STATUS_IDS = 256;

// GET /upload-status: what the PC holds of each id asked (`ids`, separated by commas), so a
// client whose answer never came sends again only what is missing. Published files give their
// name and size; files sent in slices and unfinished, the bytes held from the start; an id a
// request is writing right now, `writing`. Unknown and malformed ids are left out.
Response upload_status(const ServerContext& ctx, const Request& req) {
    if (!ctx.query_token_ok(req)) return upload_refused();
    nlohmann::json files = nlohmann::json::object();
    std::string_view rest;
    const auto ids = req.query_value("ids");
    if (ids) rest = *ids;
    for (std::size_t asked = 0; !rest.empty() && asked < MAX_STATUS_IDS; ++asked) {
        const auto comma = rest.find(',');
        const std::string id(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (!valid_upload_id(id)) continue;
        if (const auto file = ctx.published_files->find(id)) {
            files[id] = {{"saved", file->name}, {"size", file->size}};
        } else if (const auto received = ctx.sliced_uploads->unfinished_received(id)) {
            files[id] = {{"received", *received}};
        } else if (ctx.published_files->writing(id)) {
            files[id] = {{"writing", true}};
        }
    }
    return json_response(200, {{"success", true}, {"files", std::move(files)}});
}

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
    router.add("GET", "/upload-status", [&ctx](const Request& req) { return upload_status(ctx, req); });
}

}  // namespace plovarin
