/*
 * Brings the HTTP server up on a background thread and reports the outcome once. The constructor
 * builds the router and server, start() launches run(), and run() makes one attempt to listen,
 * posts its log lines and fulfils a promise. That promise is the hand-over between threads:
 * listening_port() blocks on it, and the failure reasons are written before it is set. The thread
 * ends after that, so joining it waits for the attempt, not for the server's lifetime.
 */
#include "app/server_runner.h"

#include <utility>

#include "server/http/listen_failure.h"
#include "server/routes.h"

namespace plovarin {

ServerRunner::ServerRunner(ServerContext context, HttpServerOptions options, std::string local_ip, PostLines post_lines)
    : context_(std::move(context)),
      first_port_(options.port),
      local_ip_(std::move(local_ip)),
      post_lines_(std::move(post_lines)) {
    // Read from the member, since the `context` parameter has already been moved from.
    options.max_body = context_.max_body;
    server_ = std::make_unique<HttpServer>(make_router(context_), options);
}

ServerRunner::~ServerRunner() {
    // Joined first, so that run() is no longer using server_ when it is stopped; without start()
    // there is nothing to join.
    if (thread_.joinable()) thread_.join();
    if (server_) server_->stop();
}

void ServerRunner::start() {
    // Taken before the thread exists, so the future is valid once start() returns. A second call
    // throws here, as a promise gives its future only once.
    listening_port_ = listening_.get_future().share();
    thread_ = std::thread([this] { run(); });
}

void ServerRunner::run() {
    std::string error;
    const bool ok = server_->start(error);
    const std::uint16_t first = first_port_;
    const std::uint16_t tried = server_->last_tried_port();
    std::vector<std::string> lines;
    const auto log = [&lines](std::string line) { lines.push_back(std::move(line)); };
    if (ok) {
        // Only now: the light and the code say a phone can connect, and the line says where.
        context_.state->set_server_running();
        const std::uint16_t listening = server_->port();
        log("Application démarrée. Serveur en attente de connexions...");
        log("Serveur démarré sur http://" + local_ip_ + ":" + std::to_string(listening));
        // The router still forwards the first choice, if anything: the user must know which
        // port to forward now.
        if (first != 0 && listening != first)
            log("Le port " + std::to_string(first) +
                " est déjà utilisé par un autre programme : Plovarin écoute sur le port " + std::to_string(listening) +
                ". Pour l'utiliser depuis l'extérieur, redirigez le port " + std::to_string(listening) +
                " (TCP) de votre Box vers ce PC.");
    } else if (error == PORT_TAKEN_REASON && tried != first) {
        // With a first choice of 5000 and a last try of 5010, this reads "5000 à 5010".
        const std::string range = std::to_string(first) + " à " + std::to_string(tried);
        no_server_reason_ = "aucun port libre de " + range;
        no_server_reason_label_ = "Aucun port libre\nde " + range;
        log("⚠️ Le serveur n'a pas pu démarrer : les ports " + range +
            " sont tous déjà utilisés par d'autres programmes, aucun téléphone ne peut se connecter. "
            "Fermez l'un de ces programmes puis redémarrez Plovarin.");
    } else {
        // Both no_server_reason_ strings stay empty here; the cause goes to the log only.
        log("⚠️ Le serveur n'a pas pu démarrer sur le port " + std::to_string(tried) + " (" + error +
            ") : aucun téléphone ne peut se connecter. Redémarrez Plovarin une fois la cause réglée.");
    }
    post_lines_(std::move(lines));
    // Told last, so whoever waits on the port finds the log lines already queued.
    listening_.set_value(ok ? server_->port() : 0);
}

// A shared future can be read repeatedly, so later calls return the same port at once.
std::uint16_t ServerRunner::listening_port() const { return listening_port_.valid() ? listening_port_.get() : 0; }

}  // namespace plovarin
