#include <optional>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/platform.h"
#include "server/byte_range.h"
#include "server/filename.h"
#include "server/routes.h"
#include "server/send_folder.h"
#include "server/zip_stream.h"

namespace plovarin {

namespace fs = std::filesystem;

namespace {

Response no_files(unsigned status) { return json_response(status, {{"files", nlohmann::json::array()}}); }

// GET /list-files and /list-pc-files: the send folder's pictures and videos, in the folder's own
// order, names exactly as they are on disk.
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
        std::uint64_t size = it->file_size(fec);
        if (fec) size = 0;
        files.push_back({{"name", name}, {"size", size}, {"type", kind}});
    }
    if (ec) return server_error();
    return json_response(200, {{"files", std::move(files)}});
}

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

// GET /download/<path:filename> and /download-pc-file/<path:filename>: one file of the send
// folder, from disk, with byte ranges so a phone's player can seek.
Response download(const ServerContext& ctx, const Request& req) {
    if (!ctx.query_token_ok(req)) return text_response(403, "Token invalide");
    const std::string& param = req.param;
    const auto cut = param.find_last_of("/\\");
    const std::string last = cut == std::string::npos ? param : param.substr(cut + 1);
    const fs::path folder = ctx.state->send_folder();

    // A name the sanitiser leaves alone names the same file either way; any other is looked up
    // among the folder's own names (accents, names that aren't UTF-8 on disk), so that what the
    // listing gave fetches that very file and the raw text never becomes a path.
    const std::string safe = sanitize_filename(last);
    std::optional<fs::path> path;
    std::string name;
    std::error_code ec;
    if (safe != last) {
        path = find_entry(folder, last);
        if (path && fs::is_regular_file(*path, ec))
            name = last;
        else
            path.reset();
    }
    if (!path) {
        if (safe.empty()) return text_response(400, "Fichier invalide");
        path = folder / path_from_utf8(safe);
        name = safe;
    }

    if (!fs::is_regular_file(*path, ec)) return text_response(404, "Fichier introuvable");
    // The name may be swapped for a FIFO or a device after that look: opening never waits on one,
    // and what counts is what the opened descriptor is.
    auto fd = std::make_shared<FileDescriptor>(platform::open_for_reading(*path, ec));
    if (!*fd) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return text_response(404, "Fichier introuvable");
        return server_error();
    }
    const auto info = platform::file_info(fd->get(), ec);
    if (!info) return server_error();
    if (!info->regular) return text_response(404, "Fichier introuvable");

    const auto inline_value = req.query_value("inline");
    const bool inline_view = inline_value && *inline_value == "1";

    ByteRange range;
    // With If-Range we would have to prove the file unchanged; we keep no validator, so the
    // whole file is the safe answer.
    if (const auto h = req.header("Range"); h && !req.header("If-Range")) range = parse_byte_range(*h, info->size);

    Response r;
    if (range.kind == ByteRange::UNSATISFIABLE) {
        r = text_response(416, "Plage demandée invalide");
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(info->size));
    } else {
        r.content_type = content_type_for(name);
        r.headers.emplace_back("Content-Disposition", content_disposition(inline_view, name));
        std::uint64_t offset = 0;
        std::uint64_t length = info->size;
        if (range.kind == ByteRange::PART) {
            r.status = 206;
            offset = range.first;
            length = range.length();
            r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                        std::to_string(range.last) + "/" + std::to_string(info->size));
        }
        if (length > 0) r.file = FileBody{std::move(fd), offset, length};
    }
    r.headers.emplace_back("Accept-Ranges", "bytes");
    add_safe_headers(r);
    return r;
}

// GET /download-all: every picture and video of the send folder in one ZIP, made as it is sent.
// When its length is known in advance, a broken download can be resumed: single ranges are
// served under a validator, and a range asked for with a validator that no longer holds (the
// folder changed) gets the whole new archive.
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
    if (length) {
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
    if (r.status != 416) {
        r.content_type = "application/zip";
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"Plovarin_Fichiers.zip\"");
        r.stream = std::move(zip);
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    add_safe_headers(r);
    return r;
}

}  // namespace

void add_send_routes(Router& router, const ServerContext& ctx) {
    const Handler list = [&ctx](const Request& req) { return list_files(ctx, req); };
    router.add("GET", "/list-files", list);
    router.add("GET", "/list-pc-files", list);
    const Handler one = [&ctx](const Request& req) { return download(ctx, req); };
    router.add("GET", "/download/<path:filename>", one);
    router.add("GET", "/download-pc-file/<path:filename>", one);
    router.add("GET", "/download-all", [&ctx](const Request& req) { return download_all(ctx, req); });
}

}  // namespace plovarin
