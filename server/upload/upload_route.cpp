#include "server/upload/upload_route.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/routes.h"
#include "server/upload/form_fields.h"
#include "server/upload/published_files.h"
#include "server/upload/sliced_uploads.h"
#include "server/upload/upload_form.h"

namespace plovarin {

namespace {

Response upload_too_large() {
    return json_response(413, {{"success", false}, {"message", "Requête trop volumineuse"}});
}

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
    return receive_upload_form(ctx, req);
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
