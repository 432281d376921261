#include <fstream>
#include <iterator>

#include "server/routes.h"
#include "server/upload/upload_route.h"
#include "server/user_agent.h"

namespace plovarin {

namespace {

// GET /: the transfer page, as it is on disk; the page reads the token from its own address.
Response index(const ServerContext& ctx, const Request& req) {
    if (!ctx.query_token_ok(req)) return text_response(403, "Token invalide");
    std::ifstream in(ctx.templates_dir / "index.html", std::ios::binary);
    if (!in) return server_error();
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return server_error();
    Response r = html_response(200, std::move(page));
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
}

// GET /ping: the page's heartbeat.
Response ping(const ServerContext& ctx, const Request& req) {
    if (!ctx.query_token_ok(req)) return empty_response(403);
    const double now = epoch_seconds(ctx.clock->now());
    ctx.state->set_last_ping_time(now);
    // The first heartbeat of an address in this run says which phone came.
    if (!req.client_address.empty()) {
        const std::string summary = user_agent_summary(req.header("User-Agent").value_or(""));
        if (ctx.phones->heard(req.client_address, summary, now))
            ctx.post_log("📱 Téléphone connecté : " + req.client_address + " (" + summary + ")");
    }
    // Files sent in slices and abandoned a day ago go even when no upload comes to clear them.
    remove_stale_uploads(ctx);
    Response r = empty_response(200);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

}  // namespace

void add_page_routes(Router& router, const ServerContext& ctx) {
    router.add("GET", "/", [&ctx](const Request& req) { return index(ctx, req); });
    router.add("GET", "/ping", [&ctx](const Request& req) { return ping(ctx, req); });
}

}  // namespace plovarin
