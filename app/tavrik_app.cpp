#include "app/tavrik_app.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>

#include "app/local_ip.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/token.h"
#include "server/routes.h"

namespace plovarin {

AppEnvironment AppEnvironment::real() {
    AppEnvironment env;
    env.settings_dir = platform::executable_dir();
    env.home_dir = platform::home_dir();
    env.resource_dir = env.settings_dir;
    return env;
}

TavrikApp::TavrikApp(QWidget* root_window, AppEnvironment env)
    : root(root_window),
      port(env.port),
      config_file(env.settings_dir / CONFIG_FILE_NAME, env.home_dir),
      env_(std::move(env)),
      dispatch_(std::make_shared<GuiDispatch>(this)) {
    root->setWindowTitle(QString::fromUtf8("Plovarin - Réception Mobile"));
    root->resize(950, 800);
    root->setMinimumSize(900, 750);
    root->setStyleSheet("background-color: #223E6D;");

    token = make_token();
    local_ip = get_local_ip();
    public_address.clear();

    Folders folders;
    try {
        folders = config_file.load_config();
        ensure_folder(folders.reception_folder);
        ensure_folder(folders.send_folder);
    } catch (const std::filesystem::filesystem_error& e) {
        throw StartupError("Impossible de créer le dossier « " + path_to_utf8(e.path1()) + " » : " +
                           e.code().message());
    }
    state.set_reception_folder(folders.reception_folder);
    state.set_send_folder(folders.send_folder);

    setup_gui();
    start_transfer_server();
}

TavrikApp::~TavrikApp() {
    // From here on, late posts from request or lookup threads are dropped.
    dispatch_->close();
    if (server_thread.joinable()) server_thread.join();
    if (server_app) server_app->stop();
}

void TavrikApp::setup_gui() {
    auto* layout = new QVBoxLayout(root);
    log_text = new QPlainTextEdit(root);
    log_text->setStyleSheet("background-color: #FFFFFF; color: #1B4F72;");
    layout->addWidget(log_text);
    add_log("Application démarrée. Serveur en attente de connexions...");
}

void TavrikApp::start_transfer_server() {
    server_context_.token = token;
    server_context_.templates_dir = resource_path("templates");
    server_context_.state = &state;
    server_context_.clock = env_.clock;
    server_context_.post_log = [dispatch = dispatch_, this](std::string line) {
        dispatch->post([this, line = std::move(line)] { add_log(line); });
    };

    HttpServerOptions options;
    options.bind_address = env_.bind_address;
    options.port = port;
    options.max_body = server_context_.max_body;
    server_app = std::make_unique<HttpServer>(make_router(server_context_), options);

    listening_port_ = listening_.get_future().share();
    server_thread = std::thread([this] { run_server(); });
    add_log("Serveur démarré sur http://" + local_ip + ":" + std::to_string(port));
}

void TavrikApp::run_server() {
    state.set_server_running();
    std::string error;
    const bool ok = server_app->start(error);
    listening_.set_value(ok ? server_app->port() : 0);
    if (!ok) {
        post_to_gui([this, error] {
            add_log("⚠️ Le serveur ne peut pas écouter sur le port " + std::to_string(port) + " (" + error +
                    ") : un autre programme l'utilise sans doute. Fermez-le, puis redémarrez Plovarin.");
        });
    }
}

std::uint16_t TavrikApp::listening_port() const {
    return listening_port_.valid() ? listening_port_.get() : 0;
}

void TavrikApp::add_log(const std::string& message) {
    const std::string line = "[" + format_local_time(env_.clock->now(), "%H:%M:%S") + "] " + message + "\n";
    // Always at the very end, wherever the user left the cursor in the box.
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(line));
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void TavrikApp::post_to_gui(std::function<void()> task) { dispatch_->post(std::move(task)); }

std::filesystem::path TavrikApp::resource_path(const std::string& relative) const {
    return env_.resource_dir / path_from_utf8(relative);
}

void TavrikApp::save_config() { save_config(state.reception_folder(), state.send_folder()); }

void TavrikApp::save_config(const std::filesystem::path& reception, const std::filesystem::path& send) {
    config_file.save_config(reception, send);
}

}  // namespace plovarin
