/*
 * Builds answers as plain Response values and sends nothing itself: queue() in http_server.cpp
 * later turns each one into a libmicrohttpd response. The standard error answers all go through
 * text_response, so they share its UTF-8 plain text type. FileDescriptor keeps a single owner for
 * an open file until queue() releases it to the library.
 */
#include "server/http/http.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/platform/file_io.h"

namespace plovarin {

std::optional<std::string> Request::query_value(std::string_view name) const {
    // Names are compared exactly, letter case included; a parameter present with an empty value
    // gives an empty string, not nullopt.
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
    // Without this check, a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
        if (fd_ >= 0) {
            std::error_code ec;
            platform::close_file(fd_, ec);
        }
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    // After a move or release() the value is -1, so nothing is closed twice. A close error is
    // dropped, as a destructor has no way to report it.
    if (fd_ >= 0) {
        std::error_code ec;
        platform::close_file(fd_, ec);
    }
}

Response text_response(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

Response html_response(unsigned status, std::string html) {
    Response r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(html);
    return r;
}

Response json_response(unsigned status, const nlohmann::json& value) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would make
    // dump() throw.
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

Response empty_response(unsigned status) {
    Response r;
    // With content_type left empty, queue() adds no Content-Type header.
    r.status = status;
    return r;
}

std::string http_date(std::int64_t unix_seconds) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const sys_seconds t{seconds(unix_seconds)};
    // floor, not truncation, keeps the time of day non-negative before 1970: -1 gives day -1 and
    // 23:59:59, "Wed, 31 Dec 1969 23:59:59 GMT".
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char buf[80];
    // c_encoding() counts from Sunday as 0, matching DAYS; months count from 1, hence the - 1.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", DAYS[weekday(day).c_encoding()],
                  static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

Response bad_request() { return text_response(400, "Requête invalide"); }
Response not_found() { return text_response(404, "Page introuvable"); }
Response method_not_allowed(std::string allow) {
    Response r = text_response(405, "Méthode non autorisée");
    r.headers.emplace_back("Allow", std::move(allow));
    return r;
}
Response payload_too_large() { return text_response(413, "Requête trop volumineuse"); }
Response not_implemented() { return text_response(501, "Non implémenté"); }
Response server_error() { return text_response(500, "Erreur interne du serveur"); }

}  // namespace plovarin
