#include "server/send/send_routes.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/platform/file_info.h"
#include "core/platform/file_io.h"
#include "server/http/byte_range.h"
#include "server/filename.h"
#include "server/routes.h"
#include "server/send/send_folder.h"
#include "server/zip/zip_stream.h"

namespace plovarin {

namespace fs = std::filesystem;

namespace {

Response no_files(unsigned status) { return json_response(status, {{"files", nlohmann::json::array()}}); }

// FNV-1a of the bytes, in 16 hexadecimal digits.
std::string hash_text(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// An entity tag that changes whenever the answer does.
std::string entity_tag(std::string_view prefix, std::string_view bytes) {
    return "\"" + std::string(prefix) + hash_text(bytes) + "\"";
}

// The state of a file as one short text, for the page: it changes whenever the file may have,
// including a rewrite in place with its size and modification time put back (cp -p, rsync),
// which moves the change time, or a replacement, which has another identity.
std::string file_version(const platform::FileInfo& info) {
    return hash_text(std::to_string(info.size) + '\n' + std::to_string(info.mtime_ns) + '\n' +
                     std::to_string(info.device) + '\n' + std::to_string(info.file_id) + '\n' +
                     std::to_string(info.change_ns));
}

// Whether If-None-Match names `tag` (weak or strong, in a list, or "*").
bool none_match_hits(const Request& req, const std::string& tag) {
    const auto h = req.header("If-None-Match");
    if (!h) return false;
    std::string_view rest = *h;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        if (one.substr(0, 2) == "W/") one.remove_prefix(2);
        if (one == "*" || one == tag) return true;
    }
    return false;
}

// The last name of the send folder, as its user knows it.
std::string folder_name(const fs::path& folder) {
    fs::path p = folder;
    if (!p.has_filename()) p = p.parent_path();
    return path_to_utf8(p.filename());
}

}  // namespace

// GET /list-files and /list-pc-files: the send folder's pictures and videos, in the folder's own
// order, names exactly as they are on disk, each with its size, type, modification time and a
// version that changes with the file (what the page keys its cards and previews on). The page asks
// again every few seconds: an ETag lets an unchanged folder cost a 304 and no list.
Response list_files(const ServerContext& ctx, const Request& req) {
    if (!ctx.query_token_ok(req)) return no_files(403);
    const fs::path folder = ctx.state->send_folder();
    fs::directory_iterator it;
    switch (open_folder(folder, it)) {
        case FolderWalk::MISSING:
            return no_files(200);
        case FolderWalk::FAILED:
            return server_error();
        case FolderWalk::OPEN:
            break;
    }
    nlohmann::json files = nlohmann::json::array();
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = entry_name(*it);
        const std::string_view kind = media_kind(name);
        if (kind.empty()) continue;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        // One status call per file gives all that is listed of it; a file that can't be looked at
        // is listed with size and time 0.
        platform::FileInfo info;
        if (const auto got = platform::file_info_at(it->path(), fec)) info = *got;
        // Milliseconds since the epoch, as the page counts.
        const std::int64_t mtime_ms = info.mtime_ns / 1000000;
        files.push_back({{"name", name},
                         {"size", info.size},
                         {"type", kind},
                         {"mtime", mtime_ms},
                         {"version", file_version(info)}});
    }
    if (ec) return server_error();
    Response r = json_response(200, {{"files", std::move(files)}, {"folder", folder_name(folder)}});
    const std::string tag = entity_tag("l", r.body);
    if (none_match_hits(req, tag)) r = empty_response(304);
    r.headers.emplace_back("ETag", tag);
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

namespace {

// RFC 5987 value: UTF-8 bytes, all but a few safe characters percent-encoded.
std::string ext_value(std::string_view utf8) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "UTF-8''";
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string content_disposition(bool inline_view, const std::string& name) {
    // The plain form is for old clients: ASCII only, never a quote or a backslash.
    std::string ascii = sanitize_filename(name);
    if (ascii.empty()) ascii = "fichier";
    return std::string(inline_view ? "inline" : "attachment") + "; filename=\"" + ascii +
           "\"; filename*=" + ext_value(name);
}

// Every file answer carries these: a page or script dropped into the send folder must never run
// beside the transfer page, which holds the token.
void add_safe_headers(Response& r) {
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Content-Security-Policy", "sandbox");
}

// The sizes of picture the single-file routes make, by the value of `preview`: `preview=1`, a
// small JPEG for the page's cards; `preview=screen`, one a phone's screen wide (the long side
// 1600 px) for its viewer, a tenth of the original's bytes. The phone keeps them (private: the
// address holds the token) and asks again with the tag, which costs a 304.
std::optional<PreviewSize> preview_asked(const Request& req) {
    const auto p = req.query_value("preview");
    if (!p) return std::nullopt;
    if (*p == "1") return PreviewSize::CARD;
    if (*p == "screen") return PreviewSize::SCREEN;
    return std::nullopt;
}

Response preview(const Request& req, Previews& previews, PreviewSize size, const FileDescriptor& fd,
                 const std::string& name, const platform::FileInfo& info) {
    if (media_kind(name) != "image" || !previews.enabled())
        return text_response(415, "Pas d'aperçu pour ce type de fichier");
    const auto key = Previews::Key::of(name, info);
    const std::string tag = entity_tag(size == PreviewSize::SCREEN ? "s" : "p", key.text());
    Response r;
    if (none_match_hits(req, tag)) {
        r = empty_response(304);
    } else {
        // Made from the descriptor checked above, never from the name again.
        auto made = previews.get(PreviewSource{fd.get(), info.size, name, size}, key);
        if (made.status == Previews::Result::BUSY) {
            r = text_response(503, "Aperçu indisponible pour le moment");
            r.headers.emplace_back("Retry-After", "10");
            return r;
        }
        if (made.status != Previews::Result::MADE) return text_response(415, "Aperçu impossible pour ce fichier");
        r.content_type = "image/jpeg";
        r.body = std::move(made.jpeg);
    }
    r.headers.emplace_back("ETag", tag);
    r.headers.emplace_back("Cache-Control", "private, max-age=86400");
    add_safe_headers(r);
    return r;
}

// The validator of a single file: a strong tag that changes whenever its bytes may have. The
// size and modification time alone would not do (cp -p and rsync put the time back on a file
// they rewrite); its identity and change time tell that case too.
std::string file_tag(const platform::FileInfo& info) {
    return entity_tag("f", std::to_string(info.size) + '\n' + std::to_string(info.mtime_ns) + '\n' +
                               std::to_string(info.device) + '\n' + std::to_string(info.file_id) + '\n' +
                               std::to_string(info.change_ns));
}

// Whether the file is still what a client resuming with `If-Range: value` had begun to fetch.
// A tag is compared strongly (a weak one never matches). A date only when it is the file's
// Last-Modified exactly and that date can stand for the file: modified at least a second ago (a
// file still being written may change again within its last second), and nothing done to it
// since (a time put back on a rewritten file shows as a later change time).
bool if_range_holds(const std::string& value, const std::string& tag, const platform::FileInfo& info,
                    std::chrono::system_clock::time_point now) {
    if (value.empty()) return false;
    if (value.front() == '"' || value.rfind("W/", 0) == 0) return value == tag;
    constexpr std::int64_t SECOND = 1000000000;
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return value == http_date(info.mtime) && now_ns - info.mtime_ns >= SECOND &&
           info.change_ns - info.mtime_ns < SECOND;
}

// A file of the send folder and the name it is served under.
struct SendFile {
    fs::path path;
    std::string name;
};

// The file of `folder` listed as `name`, when it is a regular file.
std::optional<SendFile> listed_file(const fs::path& folder, const std::string& name) {
    auto path = find_entry(folder, name);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
    return SendFile{std::move(*path), name};
}

// The file a download's path names; nothing when the name is no name at all (400).
//
// A name listed with a backslash in it (a legal character outside Windows) is fetched by that
// very name. Otherwise what counts is what follows the last "/" or "\": a name the sanitiser
// leaves alone names the same file either way; any other is looked up among the folder's own
// names (accents, names that aren't UTF-8 on disk), so that what the listing gave fetches that
// very file and the raw text never becomes a path.
std::optional<SendFile> file_named(const fs::path& folder, const std::string& param) {
    const auto slash = param.find_last_of('/');
    const std::string after_slash = slash == std::string::npos ? param : param.substr(slash + 1);
    if (after_slash.find('\\') != std::string::npos)
        if (auto found = listed_file(folder, after_slash)) return found;

    const auto cut = param.find_last_of("/\\");
    const std::string last = cut == std::string::npos ? param : param.substr(cut + 1);
    const std::string safe = sanitize_filename(last);
    if (safe != last)
        if (auto found = listed_file(folder, last)) return found;
    if (safe.empty()) return std::nullopt;
    return SendFile{folder / path_from_utf8(safe), safe};
}

}  // namespace

// GET /download/<path:filename> and /download-pc-file/<path:filename>: one file of the send
// folder, from disk, with byte ranges so a phone's player can seek, and a validator so a
// download cut short can be resumed.
Response download(const ServerContext& ctx, Previews& previews, const Request& req) {
    if (!ctx.query_token_ok(req)) return text_response(403, "Token invalide");
    const auto file = file_named(ctx.state->send_folder(), req.param);
    if (!file) return text_response(400, "Fichier invalide");
    const std::string& name = file->name;

    std::error_code ec;
    if (!fs::is_regular_file(file->path, ec)) return text_response(404, "Fichier introuvable");
    // The name may be swapped for a FIFO or a device after that look: opening never waits on one,
    // and what counts is what the opened descriptor is.
    auto fd = std::make_shared<FileDescriptor>(platform::open_for_reading(file->path, ec));
    if (!*fd) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return text_response(404, "Fichier introuvable");
        return server_error();
    }
    const auto info = platform::file_info(fd->get(), ec);
    if (!info) return server_error();
    if (!info->regular) return text_response(404, "Fichier introuvable");

    if (const auto size = preview_asked(req)) return preview(req, previews, *size, *fd, name, *info);
    const auto inline_value = req.query_value("inline");
    const bool inline_view = inline_value && *inline_value == "1";

    const std::string tag = file_tag(*info);
    const std::string last_modified = http_date(info->mtime);
    // The phone may keep the file but asks before using it again (private: the address holds
    // the token): a reload costs a 304, not the file again.
    const auto add_validators = [&](Response& r) {
        r.headers.emplace_back("ETag", tag);
        r.headers.emplace_back("Last-Modified", last_modified);
        r.headers.emplace_back("Cache-Control", "private, no-cache");
    };
    if (none_match_hits(req, tag)) {
        Response r = empty_response(304);
        add_validators(r);
        r.headers.emplace_back("Accept-Ranges", "bytes");
        add_safe_headers(r);
        return r;
    }

    ByteRange range;
    // A range asked for under a validator that no longer holds would splice two different
    // files together: the whole file is the answer then.
    const auto if_range = req.header("If-Range");
    if (const auto h = req.header("Range"); h && (!if_range || if_range_holds(*if_range, tag, *info, ctx.clock->now())))
        range = parse_byte_range(*h, info->size);

    Response r;
    if (range.kind == ByteRange::UNSATISFIABLE) {
        r = text_response(416, "Plage demandée invalide");
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(info->size));
    } else {
        r.content_type = content_type_for(name);
        r.headers.emplace_back("Content-Disposition", content_disposition(inline_view, saved_name(name)));
        std::uint64_t offset = 0;
        std::uint64_t length = info->size;
        if (range.kind == ByteRange::PART) {
            r.status = 206;
            offset = range.first;
            length = range.length();
            r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                        std::to_string(range.last) + "/" + std::to_string(info->size));
        }
        add_validators(r);
        if (length > 0) r.file = FileBody{std::move(fd), offset, length};
    }
    r.headers.emplace_back("Accept-Ranges", "bytes");
    add_safe_headers(r);
    return r;
}

// GET /download-all: every picture and video of the send folder in one ZIP, made as it is sent.
// When its length is known in advance, a broken download can be resumed: single ranges are
// served under a validator, and a range asked for with a validator that no longer holds (the
// folder changed) gets the whole new archive. Asked again with that validator in If-None-Match,
// an unchanged archive costs a 304.
Response download_all(const ServerContext& ctx, const Request& req) {
    if (!ctx.query_token_ok(req)) return text_response(403, "Token invalide");
    std::shared_ptr<ZipStream> zip;
    switch (ZipStream::open(ctx.state->send_folder(), zip)) {
        case ZipStream::Start::NO_FOLDER:
            return text_response(404, "Dossier introuvable");
        case ZipStream::Start::EMPTY:
            return json_response(404, {{"error", "Le dossier est vide"}});
        case ZipStream::Start::FAILED:
            return server_error();
        case ZipStream::Start::READY:
            break;
    }
    Response r;
    const std::optional<std::uint64_t> length = zip->length();
    if (length && none_match_hits(req, zip->etag())) {
        // The phone has this very archive already.
        r = empty_response(304);
        r.headers.emplace_back("Accept-Ranges", "bytes");
        r.headers.emplace_back("ETag", zip->etag());
    } else if (length) {
        ByteRange range;
        const auto if_range = req.header("If-Range");
        if (const auto h = req.header("Range"); h && (!if_range || *if_range == zip->etag()))
            range = parse_byte_range(*h, *length);
        if (range.kind == ByteRange::UNSATISFIABLE) {
            r = text_response(416, "Plage demandée invalide");
            r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(*length));
        } else {
            r.stream_length = *length;
            if (range.kind == ByteRange::PART) {
                r.status = 206;
                r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                            std::to_string(range.last) + "/" + std::to_string(*length));
                zip->restrict_to(range.first, range.last);
                r.stream_length = range.length();
            }
        }
        r.headers.emplace_back("Accept-Ranges", "bytes");
        r.headers.emplace_back("ETag", zip->etag());
    }
    if (r.status != 416 && r.status != 304) {
        r.content_type = "application/zip";
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"Plovarin_Fichiers.zip\"");
        r.stream = std::move(zip);
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    add_safe_headers(r);
    return r;
}

void add_send_routes(Router& router, const ServerContext& ctx) {
    const Handler list = [&ctx](const Request& req) { return list_files(ctx, req); };
    router.add("GET", "/list-files", list);
    router.add("GET", "/list-pc-files", list);
    auto previews =
        std::make_shared<Previews>(ctx.make_preview, ctx.preview_cache_bytes, 0, PREVIEW_MAKER_WAIT,
                                   ctx.screen_preview_cache_bytes, PreviewBudget{ctx.preview_cost, ctx.preview_memory});

    const Handler one = [&ctx, previews](const Request& req) { return download(ctx, *previews, req); };
    router.add("GET", "/download/<path:filename>", one);
    router.add("GET", "/download-pc-file/<path:filename>", one);
    router.add("GET", "/download-all", [&ctx](const Request& req) { return download_all(ctx, req); });
}

}  // namespace plovarin
