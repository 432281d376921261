#include "server/http/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>

#include <microhttpd.h>

#include "core/platform.h"
#include "server/http/connection_table.h"
#include "server/http/listen_failure.h"
#include "server/http/url.h"

namespace plovarin {

namespace {

// Shuts a connection's socket down, which its own thread sees as the client leaving.
void shut_down(ConnectionTable::Socket s) {
#ifdef _WIN32
    shutdown(static_cast<SOCKET>(s), SD_BOTH);
#else
    shutdown(static_cast<int>(s), SHUT_RDWR);
#endif
}

// The client's address as a key: its raw bytes, port left out.
std::string address_key(const sockaddr* addr) {
    if (!addr) return {};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
    }
    return {};
}

// The client's address as text, port left out; empty when unknown.
std::string address_text(const sockaddr* addr) {
    if (!addr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return text;
    }
    return {};
}

}  // namespace

struct HttpServer::Impl {
    Router router;
    HttpServerOptions options;
    ConnectionTable connections{&shut_down};
};

namespace {

// Everything libmicrohttpd keeps for one request, from the first line to completion.
struct RequestState {
    std::string raw_target;
    bool started = false;
    Request request;
    const Router::Route* route = nullptr;
    std::unique_ptr<BodyReceiver> receiver;
    bool refused = false;  // the receiver wants no more of the body
    bool failed = false;   // the receiver threw: answer 500
    bool finished = false;
    bool in_body = false;  // the table holds the body to its rate
    std::uint64_t received = 0;
};

// While the server handles bytes it has read (a slow disk write), it reads no more of the body:
// that time isn't the client's, and the body's clock stops meanwhile.
class BodyPause {
public:
    BodyPause(ConnectionTable& table, MHD_Connection* c, const RequestState& st, const std::size_t& bytes)
        : table_(table), c_(c), st_(st), bytes_(bytes), active_(st.in_body) {
        if (active_) table_.body_paused(c_);
    }
    ~BodyPause() {
        if (!active_ || !st_.in_body) return;
        if (bytes_ > 0)
            table_.body_read(c_, bytes_);
        else
            table_.body_ended(c_);
    }
    BodyPause(const BodyPause&) = delete;
    BodyPause& operator=(const BodyPause&) = delete;

private:
    ConnectionTable& table_;
    MHD_Connection* c_;
    const RequestState& st_;
    const std::size_t& bytes_;
    bool active_;
};

void* on_uri(void*, const char* uri, MHD_Connection*) {
    auto* st = new RequestState;
    st->raw_target = uri ? uri : "";
    return st;
}

// The table decides (see ConnectionTable): a newcomer it turns away is closed at once, which
// tells it plainly, rather than left waiting unseen in the system's queue. libmicrohttpd
// accepts connections one at a time and tells us of each (on_connection) before the next.
MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
    auto* impl = static_cast<HttpServer::Impl*>(cls);
    return impl->connections.admit(address_key(addr)) ? MHD_YES : MHD_NO;
}

void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<HttpServer::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* client = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info)
            impl->connections.opened(c, static_cast<ConnectionTable::Socket>(info->connect_fd),
                                     address_key(client ? client->client_addr : nullptr));
    } else {
        impl->connections.closed(c);
    }
}

void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
    static_cast<HttpServer::Impl*>(cls)->connections.rearm(c);
    auto* st = static_cast<RequestState*>(*con_cls);
    if (!st) return;
    if (st->receiver && !st->finished) {
        try {
            st->receiver->abort();
        } catch (...) {
        }
    }
    delete st;
    *con_cls = nullptr;
}

ssize_t read_stream(void* cls, std::uint64_t, char* buf, size_t max) {
    auto* src = static_cast<std::shared_ptr<StreamSource>*>(cls);
    try {
        const std::ptrdiff_t n = (*src)->read(buf, max);
        if (n > 0) return n;
        return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void free_stream(void* cls) { delete static_cast<std::shared_ptr<StreamSource>*>(cls); }

// `head`: the request is a HEAD, whose answer must carry no body bytes.
MHD_Result queue(MHD_Connection* c, Response r, bool head = false) {
    MHD_Response* mr = nullptr;
    if (r.file) {
        const int fd = r.file->fd->release();
        mr = MHD_create_response_from_fd_at_offset64(r.file->length, fd, r.file->offset);
        if (!mr) {
            std::error_code ec;
            platform::close_file(fd, ec);
        }
    } else if (r.stream) {
        auto* holder = new std::shared_ptr<StreamSource>(std::move(r.stream));
        mr = MHD_create_response_from_callback(r.stream_length ? *r.stream_length : MHD_SIZE_UNKNOWN, 64 * 1024,
                                               &read_stream, holder, &free_stream);
        if (!mr) delete holder;
        // libmicrohttpd ends a chunked answer to HEAD with a last chunk all the same, bytes that
        // the client reads as the start of its next answer. Unchunked, the connection closes
        // after the head instead.
        if (mr && head && !r.stream_length) MHD_set_response_options(mr, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    } else {
        mr = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!mr) return MHD_NO;
    if (!r.content_type.empty()) MHD_add_response_header(mr, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
    for (const auto& [k, v] : r.headers) MHD_add_response_header(mr, k.c_str(), v.c_str());
    const MHD_Result ret = MHD_queue_response(c, r.status, mr);
    MHD_destroy_response(mr);
    return ret;
}

std::optional<std::uint64_t> content_length(const Request& req) {
    const auto v = req.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!v || v->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : *v) {
        if (ch < '0' || ch > '9') return std::nullopt;
        if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        n = n * 10 + static_cast<unsigned>(ch - '0');
    }
    return n;
}

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// "chunked" alone, in any letter case, with optional white space around it.
bool is_chunked(std::string_view te) {
    while (!te.empty() && (te.front() == ' ' || te.front() == '\t')) te.remove_prefix(1);
    while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
    return te.size() == 7 && equal_ignoring_case(std::string(te).c_str(), "chunked");
}

struct Framing {
    int content_lengths = 0;
    int transfer_encodings = 0;
};

MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, const char*) {
    auto* f = static_cast<Framing*>(cls);
    if (!key) return MHD_YES;
    if (equal_ignoring_case(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++f->content_lengths;
    if (equal_ignoring_case(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) ++f->transfer_encodings;
    return MHD_YES;
}

// A body whose end two readers could place differently (a proxy in front of us and us) is how
// one request is smuggled inside another: such a request is refused outright.
bool ambiguous_body(MHD_Connection* c) {
    Framing f;
    MHD_get_connection_values(c, MHD_HEADER_KIND, &count_framing, &f);
    return f.content_lengths > 1 || f.transfer_encodings > 1 || (f.content_lengths > 0 && f.transfer_encodings > 0);
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                      const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* impl = static_cast<HttpServer::Impl*>(cls);
    auto* st = static_cast<RequestState*>(*con_cls);
    if (!st) {
        st = new RequestState;
        *con_cls = st;
    }
    // The bytes of this call, before it takes them.
    const std::size_t arrived = *upload_data_size;
    const BodyPause pause(impl->connections, c, *st, arrived);
    try {
        if (!st->started) {
            st->started = true;
            impl->connections.disarm(c);
            if (ambiguous_body(c)) return queue(c, bad_request());
            // Only chunked bodies are understood; for anything else the library would wait for an
            // end it can't see until the time-out.
            if (const char* te = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
                te && !is_chunked(te))
                return queue(c, not_implemented());
            auto target = parse_target(st->raw_target);
            if (!target) return queue(c, bad_request());
            const Router::Match m = impl->router.match(method, target->path);
            if (m.kind == Router::Match::NOT_FOUND) return queue(c, not_found());
            if (m.kind == Router::Match::METHOD_NOT_ALLOWED) return queue(c, method_not_allowed(m.allow));

            Request& req = st->request;
            req.method = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
            req.path = std::move(target->path);
            req.query = std::move(target->query);
            req.param = m.param;
            if (const MHD_ConnectionInfo* client = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                req.client_address = address_text(client->client_addr);
            req.header = [c](const char* name) -> std::optional<std::string> {
                const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
                if (!v) return std::nullopt;
                return std::string(v);
            };
            req.token_seen = [impl, c] { impl->connections.trust(c); };
            st->route = m.route;
            if (!m.route->body_handler) {
                // A route that reads no body refuses one at once, rather than let it trickle in.
                const auto len = content_length(req);
                if ((len && *len > 0) || req.header(MHD_HTTP_HEADER_TRANSFER_ENCODING))
                    return queue(c, payload_too_large());
                // Other routes answer on the call that ends the request: an answer queued before
                // that counts as an early one, after which the library closes the connection, and
                // a phone loading a grid of pictures would pay a new connection (and thread) for
                // each.
                return MHD_YES;
            }

            // Refuse an oversized body from its announced length, before reading any of it.
            if (const auto len = content_length(req); len && *len > impl->options.max_body)
                return queue(c, m.route->too_large ? m.route->too_large(req) : payload_too_large());
            st->receiver = m.route->body_handler(req);
            impl->connections.body_begun(c);
            st->in_body = true;
            return MHD_YES;
        }

        if (*upload_data_size > 0) {
            const size_t size = *upload_data_size;
            *upload_data_size = 0;
            st->received += size;
            // Routes without a body of their own refused one from its head; this is the backstop.
            const std::uint64_t limit = st->route && st->route->body_handler ? impl->options.max_body : 0;
            if (st->received > limit) {
                // A body without a usable length went past the limit: stop reading and drop the
                // connection; the receiver removes what it started.
                if (st->receiver && !st->finished) st->receiver->abort();
                st->finished = true;
                return MHD_NO;
            }
            if (!st->refused && st->receiver) {
                try {
                    if (!st->receiver->feed(upload_data, size)) {
                        st->refused = true;
                        if (!st->receiver->read_rest()) {
                            st->receiver->abort();
                            st->finished = true;
                            return MHD_NO;
                        }
                    }
                } catch (...) {
                    st->failed = true;
                    st->refused = true;
                }
            }
            return MHD_YES;
        }

        if (!st->route) return queue(c, server_error());
        if (!st->route->body_handler)
            return queue(c, st->route->handler(st->request), std::strcmp(method, "HEAD") == 0);
        if (st->failed) {
            if (st->receiver) st->receiver->abort();
            st->finished = true;
            return queue(c, server_error());
        }
        st->finished = true;
        return queue(c, st->receiver->finish());
    } catch (...) {
        // No exception may cross into libmicrohttpd: the request ends with the standard 500.
        if (st->receiver && !st->finished) {
            try {
                st->receiver->abort();
            } catch (...) {
            }
        }
        st->finished = true;
        return queue(c, server_error());
    }
}

}  // namespace

HttpServer::HttpServer(Router router, HttpServerOptions options)
    : impl_(new Impl{std::move(router), std::move(options)}) {}

HttpServer::~HttpServer() { stop(); }

MHD_Daemon* HttpServer::open_daemon(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, impl_->options.bind_address.c_str(), &addr.sin_addr);
    // One option and its value per line. MHD_USE_AUTO: poll() where the system has it, so no
    // socket is refused for a descriptor number past select()'s 1,024, however many files the
    // rest of the program holds open.
    // clang-format off
    return MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, port,
        &on_accept, impl_.get(),
        &on_request, impl_.get(),
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr),
        // The memory pool caps request headers and sets how much body each call hands over:
        // 1 MiB gives 512 KiB a call, which is what makes large uploads fast.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(1024 * 1024),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(impl_->options.connection_timeout_s),
        // Our own limit is applied on accepting (on_accept); this one is only kept well above
        // it: a connection we cut is counted out of ours at once, but libmicrohttpd counts it
        // until its thread has ended.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(impl_->options.connection_limit * 2 + 8),
        MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, impl_.get(),
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, impl_.get(),
#ifdef _WIN32
        // Take the port exclusively: another program can't listen on it beside us.
        MHD_OPTION_LISTENING_ADDRESS_REUSE, static_cast<unsigned int>(0),
#endif
        MHD_OPTION_END);
    // clang-format on
}

bool HttpServer::start(std::string& error) {
    if (daemon_) return true;
    in_addr probe{};
    if (inet_pton(AF_INET, impl_->options.bind_address.c_str(), &probe) != 1) {
        error = "adresse d'écoute invalide";
        return false;
    }
    ConnectionTable::Limits limits;
    limits.capacity = impl_->options.connection_limit;
    limits.per_address = impl_->options.per_address_limit;
    limits.body_rate = impl_->options.min_body_rate;
    limits.body_grace = std::chrono::seconds(impl_->options.body_grace_s);
    limits.token_deadline = std::chrono::seconds(impl_->options.token_timeout_s);
    limits.head_deadline = std::chrono::seconds(impl_->options.connection_timeout_s);
    impl_->connections.set_limits(limits);
    impl_->connections.start();
    const std::uint16_t first = impl_->options.port;
    const unsigned spares = first == 0 ? 0 : std::min<unsigned>(impl_->options.spare_ports, 65535u - first);
    // The next port is tried only when another program holds this one: any other failure
    // would be the same on every port.
    for (unsigned i = 0; i <= spares; ++i) {
        last_tried_port_ = static_cast<std::uint16_t>(first + i);
        errno = 0;
        daemon_ = open_daemon(last_tried_port_);
        if (daemon_) break;
        const int err = errno;
        error = listen_failure_reason(err, impl_->options.bind_address, last_tried_port_);
        if (error != PORT_TAKEN_REASON) break;
    }
    if (!daemon_) {
        impl_->connections.stop();
        return false;
    }
    error.clear();
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    bound_port_ = info ? info->port : last_tried_port_;
    return true;
}

void HttpServer::stop() {
    if (daemon_) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        impl_->connections.stop();
    }
}

}  // namespace plovarin
