#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/server_context.h"

namespace plovarin {

// The transfer server on a thread of its own: listens on the first free port of the first choice
// and its spares, raises server_running once it does, and says in the log where it listens or
// why it can't.
class ServerRunner {
public:
    // Posts the runner's own lines to the log, from the server thread, as one batch: nothing a
    // phone's request posts comes between them.
    using PostLines = std::function<void(std::vector<std::string>)>;

    // `context` carries everything the routes need; `local_ip` is the address the start line
    // names.
    ServerRunner(ServerContext context, HttpServerOptions options, std::string local_ip, PostLines post_lines);
    // Waits for the server thread, then closes every connection.
    ~ServerRunner();
    ServerRunner(const ServerRunner&) = delete;
    ServerRunner& operator=(const ServerRunner&) = delete;

    // Starts the server thread; once.
    void start();

    // Waits until the server thread has tried to listen (0 at once before start()); then the port it really listens on
    // (differs from the first choice only when that is 0), or 0 when listening failed.
    std::uint16_t listening_port() const;

    // Why the server doesn't listen, when the window can say it plainly: in the link's place, and
    // the same broken into lines in the code's; empty otherwise. Valid once listening_port() has
    // returned.
    const std::string& no_server_reason() const { return no_server_reason_; }
    const std::string& no_server_reason_label() const { return no_server_reason_label_; }

    const ServerContext& context() const { return context_; }

private:
    void run();

    ServerContext context_;  // the routes hold it by reference: it never moves
    std::uint16_t first_port_;
    std::string local_ip_;
    PostLines post_lines_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    // Written by the server thread before it tells the port (listening_), read on the GUI
    // thread only after that.
    std::string no_server_reason_;
    std::string no_server_reason_label_;
    std::promise<std::uint16_t> listening_;
    std::shared_future<std::uint16_t> listening_port_;
};

}  // namespace plovarin
