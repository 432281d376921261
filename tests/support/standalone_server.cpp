// The transfer server alone, without a window: the real routes on a loopback port, with the
// folders and the token given on the command line. The browser tests of the page, the Windows
// checks and scripts/bench all drive this one program.
//
//   standalone_server --token T --templates DIR --reception DIR --send DIR [--port N]
//                     [--bind ADDR] [--free-space BYTES] [--refuse-name NAME] [--preview-memory BYTES]
//                     [--until-signal]
//
// --bind listens on that IPv4 address instead of loopback (the bench over the emulated phone
// link gives the PC's address in its own network namespace).
// --free-space plays a reception disk with that many bytes free; --refuse-name a disk that fills
// up while the file of that client name is written. --preview-memory sets the previews' memory
// budget (0: none, the makers bounded by their count alone, as the program once was: the
// bench's point of comparison).
// Prints "PORT <n>" once listening, "LOG <line>" for every line the routes post to the window's
// log, and "PING <seconds>" whenever a heartbeat arrives. Ends when its standard input closes,
// so a test that dies takes the server with it; with --until-signal (scripts/bench, which starts
// it in the background with no input), only a signal ends it.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/paths.h"
#include "core/platform.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/routes.h"
#include "server/server_context.h"
#ifdef PLOVARIN_WITH_PREVIEWS
#include <QCoreApplication>

#include "app/preview.h"
#endif

namespace {

std::mutex out_lock;
std::atomic<bool> stdin_closed{false};

void say(const std::string& line) {
    std::lock_guard lock(out_lock);
    std::cout << line << '\n' << std::flush;
}

int usage() {
    std::cerr << "usage: standalone_server --token T --templates DIR --reception DIR --send DIR [--port N]"
                 " [--bind ADDR] [--free-space BYTES] [--refuse-name NAME] [--preview-memory BYTES]"
                 " [--until-signal]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace plovarin;
    // As the program does at its start.
    platform::tune_allocator();
#ifdef PLOVARIN_WITH_PREVIEWS
    // Qt scales big pictures on its own pool of threads. The application object, as in the
    // program, waits for that pool when it goes; without it Qt's globals are torn down at exit
    // under threads still running, which corrupts the heap.
    QCoreApplication qt(argc, argv);
#endif
    bool until_signal = false;
    std::string token, templates, reception, send, bind = "127.0.0.1";
    unsigned long port = 0;
    std::optional<std::uintmax_t> free_space;
    std::string refused_name;
    std::uint64_t preview_memory = PREVIEW_MEMORY_BUDGET;
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--until-signal") {
            until_signal = true;
            --i;
            continue;
        }
        if (i + 1 == argc) return usage();
        const std::string value = argv[i + 1];
        if (key == "--token")
            token = value;
        else if (key == "--templates")
            templates = value;
        else if (key == "--reception")
            reception = value;
        else if (key == "--send")
            send = value;
        else if (key == "--port")
            port = std::strtoul(value.c_str(), nullptr, 10);
        else if (key == "--bind")
            bind = value;
        else if (key == "--free-space")
            free_space = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "--refuse-name")
            refused_name = value;
        else if (key == "--preview-memory")
            preview_memory = std::strtoull(value.c_str(), nullptr, 10);
        else
            return usage();
    }
    if (token.empty() || templates.empty() || reception.empty() || send.empty() || port > 65535) return usage();

    SharedState state;
    state.set_reception_folder(path_from_utf8(reception));
    state.set_send_folder(path_from_utf8(send));

    ServerContext ctx;
    ctx.token = token;
    ctx.templates_dir = path_from_utf8(templates);
    ctx.state = &state;
    ctx.post_log = [](std::string line) { say("LOG " + line); };
    if (free_space)
        ctx.free_space = [bytes = *free_space](const std::filesystem::path&) { return std::optional(bytes); };
    if (!refused_name.empty())
        ctx.upload_write_fault = [refused_name](const std::string& name) {
            return name == refused_name ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
        };
#ifdef PLOVARIN_WITH_PREVIEWS
    ctx.make_preview = make_preview;
    if (preview_memory != 0) {
        ctx.preview_cost = preview_cost;
        ctx.preview_memory = preview_memory;
    }
#else
    (void)preview_memory;  // no previews in a build without Qt
#endif

    HttpServerOptions options;
    options.bind_address = bind;
    options.port = static_cast<std::uint16_t>(port);
    options.max_body = ctx.max_body;
    HttpServer server(make_router(ctx), options);
    std::string error;
    if (!server.start(error)) {
        std::cerr << "standalone_server: " << error << '\n';
        return 1;
    }
    state.set_server_running();
    say("PORT " + std::to_string(server.port()));

    if (!until_signal)
        std::thread([] {
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
            stdin_closed = true;
        }).detach();

    double last_ping = 0.0;
    while (!stdin_closed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double ping = state.snapshot().last_ping_time;
        if (ping != last_ping) {
            last_ping = ping;
            char buf[64];
            std::snprintf(buf, sizeof buf, "PING %.3f", ping);
            say(buf);
        }
    }
    server.stop();
    return 0;
}
