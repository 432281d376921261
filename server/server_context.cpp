/*
 * Checks a request's token for the routes and reports a pass to its connection.
 */
#include "server/server_context.h"

#include "core/token.h"

namespace plovarin {

bool ServerContext::token_ok(const std::optional<std::string>& presented) const {
    return presented && token_equals(*presented, token);
}

bool ServerContext::query_token_ok(const Request& req) const {
    if (!token_ok(req.query_value("token"))) return false;
    // Calling an empty std::function would throw.
    if (req.token_seen) req.token_seen();
    return true;
}

}  // namespace plovarin
