#include "server/http/router.h"

#include <stdexcept>

namespace plovarin {

void Router::add(std::string method, std::string pattern, Handler handler) {
    Route r;
    r.method = std::move(method);
    r.handler = std::move(handler);
    add_route(std::move(r), std::move(pattern));
}

void Router::add_body(std::string method, std::string pattern, BodyHandler handler, Handler too_large) {
    Route r;
    r.method = std::move(method);
    r.body_handler = std::move(handler);
    r.too_large = std::move(too_large);
    add_route(std::move(r), std::move(pattern));
}

void Router::add_route(Route route, std::string pattern) {
    const auto open = pattern.find("<path:");
    if (open != std::string::npos) {
        if (pattern.back() != '>' || pattern.find('>') != pattern.size() - 1)
            throw std::invalid_argument("a <path:...> part must end the pattern");
        route.prefix = pattern.substr(0, open);
        route.takes_rest = true;
    } else {
        route.prefix = std::move(pattern);
    }
    routes_.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    if (method == "HEAD") method = "GET";
    Match m;
    for (const Route& r : routes_) {
        std::string param;
        if (r.takes_rest) {
            if (path.size() <= r.prefix.size() || path.substr(0, r.prefix.size()) != r.prefix) continue;
            param = std::string(path.substr(r.prefix.size()));
        } else if (path != r.prefix) {
            continue;
        }
        if (r.method == method) {
            m.kind = Match::FOUND;
            m.route = &r;
            m.param = std::move(param);
            m.allow.clear();
            return m;
        }
        m.kind = Match::METHOD_NOT_ALLOWED;
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += r.method == "GET" ? "GET, HEAD" : r.method;
    }
    return m;
}

}  // namespace plovarin
