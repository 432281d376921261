#include "server/server_context.h"

#include "core/token.h"

namespace plovarin {

bool ServerContext::token_ok(const std::optional<std::string>& presented) const {
    return presented && token_equals(*presented, token);
}

}  // namespace plovarin
