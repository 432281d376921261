// The transfer server alone, for scripts/bench: the real routes on 127.0.0.1, folders and token
// from the command line, no window. Prints the port it listens on, then serves until a SIGTERM
// or SIGINT arrives.
//
//   bench_server RECEPTION_FOLDER SEND_FOLDER TOKEN [PORT]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/paths.h"
#include "core/platform.h"
#include "core/shared_state.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "server/server_context.h"
#ifdef PLOVARIN_WITH_PREVIEWS
#include "app/preview.h"
#endif

int main(int argc, char** argv) {
    using namespace plovarin;
    // As the program does at its start.
    platform::tune_allocator();
    if (argc < 4) {
        std::cerr << "usage: bench_server RECEPTION_FOLDER SEND_FOLDER TOKEN [PORT]\n";
        return 2;
    }
    // Wait for the end in sigwait(), so no handler runs on a server thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    SharedState state;
    state.set_reception_folder(path_from_utf8(argv[1]));
    state.set_send_folder(path_from_utf8(argv[2]));
    ServerContext ctx;
    ctx.token = argv[3];
    ctx.state = &state;
    ctx.post_log = [](std::string) {};
#ifdef PLOVARIN_WITH_PREVIEWS
    ctx.make_preview = [](const std::filesystem::path& p) { return make_jpeg_preview(p); };
#endif

    HttpServerOptions opt;
    opt.bind_address = "127.0.0.1";
    opt.port = argc > 4 ? static_cast<std::uint16_t>(std::atoi(argv[4])) : 0;
    HttpServer server(make_router(ctx), opt);
    std::string error;
    if (!server.start(error)) {
        std::cerr << "bench_server: " << error << "\n";
        return 1;
    }
    state.set_server_running();
    std::cout << server.port() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    return 0;
}
