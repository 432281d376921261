#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http.h"

namespace plovarin {

using Handler = std::function<Response(const Request&)>;
using BodyHandler = std::function<std::unique_ptr<BodyReceiver>(const Request&)>;

// Exact paths, plus patterns ending in "<path:name>" that take the whole (non-empty) rest of
// the decoded path, slashes included.
class Router {
public:
    void add(std::string method, std::string pattern, Handler handler);
    void add_body(std::string method, std::string pattern, BodyHandler handler, Handler too_large = {});

    struct Route {
        std::string method;
        std::string prefix;  // the pattern before "<path:...>", or the whole path
        bool takes_rest = false;
        Handler handler;
        BodyHandler body_handler;
        Handler too_large;
    };

    struct Match {
        enum Kind { FOUND, NOT_FOUND, METHOD_NOT_ALLOWED } kind = NOT_FOUND;
        const Route* route = nullptr;
        std::string param;
        std::string allow;  // for METHOD_NOT_ALLOWED
    };

    // HEAD is matched as GET.
    Match match(std::string_view method, std::string_view path) const;

private:
    void add_route(Route route, std::string pattern);
    std::vector<Route> routes_;
};

}  // namespace plovarin
