#include "app/tavrik_app.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRect>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "app/preview.h"
#include "core/error_text.h"
#include "core/local_ip.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/token.h"
#include "core/visible_text.h"
#include "server/http/listen_failure.h"
#include "server/routes.h"
#include "server/upload.h"
#include "share/qr_symbol.h"
#include "share/share_url.h"
#include "ui/help_window.h"
#include "ui/main_window.h"
#include "ui/qr_image.h"
#include "ui/status_indicator.h"
#include "ui/status_tray.h"
#include "ui/theme.h"

namespace plovarin {

namespace {

// Shown in the address entry while a lookup runs; never taken as an address.
constexpr const char* FETCHING_SENTINEL = "Récupération en cours...";
// The longest the end of the run waits for the hidden files of unfinished uploads to go.
constexpr std::chrono::milliseconds END_CLEAN_UP_WAIT{500};
// In place of the code and the share link while the server doesn't listen.
constexpr const char* NO_SERVER_TEXT = "Serveur non démarré";

// One line of the address drop-down: "192.168.1.25 — Wi-Fi".
std::string address_label(const InterfaceAddress& entry) {
    if (entry.type == InterfaceType::loopback) return entry.address + " — cet ordinateur seulement";
    std::string label = entry.name.empty() ? entry.address : entry.address + " — " + entry.name;
    if (is_virtual_interface(entry)) label += " (VPN ou carte virtuelle)";
    return label;
}

// Where a finished batch of received files is told: a line in the log, which every desktop
// has, then the tray's notification.
class ArrivalSink final : public ArrivalNotifier {
public:
    ArrivalSink(std::function<void(const std::string&)> log, StatusTray* tray) : log_(std::move(log)), tray_(tray) {}
    void notify_arrival(const ArrivalNotice& notice) override {
        log_("Réception terminée : " + notice.title);
        if (tray_) tray_->notify_arrival(notice);
    }

private:
    std::function<void(const std::string&)> log_;
    StatusTray* tray_;
};

}  // namespace

AppEnvironment AppEnvironment::real() {
    AppEnvironment env;
    env.settings_dir = platform::executable_dir();
    if (const auto root = platform::user_settings_root(); !root.empty()) env.user_settings_dir = root / "Plovarin";
    env.instance_name = "Plovarin-instance";
    env.home_dir = platform::home_dir();
    env.desktop_dir = platform::desktop_dir();
    env.resource_dir = env.settings_dir;
    return env;
}

TavrikApp::TavrikApp(QWidget* root_window, AppEnvironment env)
    : root(root_window),
      port(env.port),
      config_file(env.settings_dir / CONFIG_FILE_NAME, env.home_dir),
      env_(std::move(env)),
      window_alive_(root_window),
      dispatch_(std::make_shared<GuiDispatch>(this)) {
    // Before anything is read or written: a second copy would clean away the temporary file of
    // an upload the first one is receiving, and its window would show a link that the server
    // listening on the port (the first copy's) refuses.
    if (!env_.instance_name.empty()) {
        instance_lock_ = std::make_unique<platform::InstanceLock>(env_.instance_name);
        if (!instance_lock_->held()) {
            env_.notice_box(nullptr, "Plovarin est déjà en cours d'exécution : utilisez la fenêtre déjà ouverte.");
            throw AlreadyRunning("Plovarin est déjà en cours d'exécution");
        }
    }
    const SettingsPlace place = settings_place(env_.settings_dir, env_.user_settings_dir);
    config_file = SettingsFile(place.write_to, env_.home_dir, env_.desktop_dir, place.read_from);

    root->setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    // Sized for the screen it opens on: the whole QR code must be on it.
    const QScreen* screen = root->screen() ? root->screen() : QGuiApplication::primaryScreen();
    fit_window_to_screen(root, screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080));
    root->setObjectName("main_window");

    token = make_token();
    const LocalAddressChoice address_choice = choose_local_address(env_.local_addresses());
    local_ip = address_choice.address;
    local_addresses = address_choice.offered;
    public_address.clear();

    Folders folders;
    LoadReport load_report;
    try {
        folders = config_file.load_config(&load_report);
        ensure_folder(folders.reception_folder);
        ensure_folder(folders.send_folder);
    } catch (const std::filesystem::filesystem_error& e) {
        throw StartupError("Impossible de créer le dossier « " + path_to_utf8(e.path1()) +
                           " » : " + error_text(e.code()));
    }
    state.set_reception_folder(folders.reception_folder);
    reception_folders_.push_back(folders.reception_folder);
    state.set_send_folder(folders.send_folder);
    // Files a previous run was receiving when it was stopped can't be finished: nobody will
    // send their rest, and the hidden name keeps the user from seeing them pile up.
    remove_upload_leftovers(folders.reception_folder);

    setup_gui();
    setup_tray();
    start_transfer_server();
    // Starting to listen takes a moment, and the window must not offer a code before it is known
    // to lead somewhere. Whatever the server thread had to say is queued by now, so the lines
    // below follow it in the log.
    if (const std::uint16_t listening = listening_port(); listening != 0) port = listening;
    update_qr_code();
    if (place.beside_read_only) {
        const std::string line = "Le dossier de Plovarin n'accepte pas de fichier : réglages lus dans « " +
                                 path_to_utf8(config_file.read_path()) + " », enregistrés dans « " +
                                 path_to_utf8(config_file.path()) + " ».";
        post_to_gui([this, line] { add_log(line); });
    }
    report_load(load_report);
    if (!address_choice.reason.empty()) post_to_gui([this, line = address_choice.reason] { add_log(line); });

    status_timer_ = new QTimer(this);
    status_timer_->setSingleShot(true);
    status_timer_->setInterval(STATUS_PERIOD_MS);
    connect(status_timer_, &QTimer::timeout, this, &TavrikApp::update_status_loop);
    update_status_loop();
    if (env_.lookup_public_ip) fetch_public_ip();
}

void TavrikApp::report_load(const LoadReport& report) {
    // Queued like the server's line, which is queued already: the log keeps the order of events.
    if (report.save_error)
        post_to_gui(
            [this, error = *report.save_error] { add_log("Erreur lors de la sauvegarde de la config: " + error); });
    for (const ReplacedFolder& r : report.replaced) {
        const std::string what =
            r.missing ? std::string(" » est introuvable") : " » est inutilisable (" + r.reason + ")";
        const std::string text = std::string(r.reception ? "Le dossier de réception" : "Le dossier d'envoi") + " « " +
                                 path_to_utf8(r.saved) + what + " : Plovarin utilise « " + path_to_utf8(r.used) +
                                 " » à sa place.";
        post_to_gui([this, text] {
            add_log("⚠️ " + text);
            // Once the window is up, in front of it.
            env_.notice_box(root, visible_text(text));
        });
    }
}

TavrikApp::~TavrikApp() {
    // From here on, late posts from request or lookup threads are dropped.
    dispatch_->close();
    if (server_thread.joinable()) server_thread.join();
    if (server_app) server_app->stop();
}

void TavrikApp::end_run(int code) {
    dispatch_->close();
    if (status_timer_) status_timer_->stop();
    // The icon goes with the window (Windows would show a dead one until the mouse passes).
    delete tray;
    tray = nullptr;
    // On a thread of its own, waited for a moment at most: a folder on a network share that
    // stopped answering must not keep the program from ending. Removing a hidden file that a
    // request is still writing is fine: Linux keeps its bytes for the writer, and Windows
    // removes it once the process's handles close, as they are opened to allow it.
    auto removed = std::make_shared<std::promise<void>>();
    auto removal = removed->get_future();
    std::thread([folders = reception_folders_, removed] {
        for (const auto& folder : folders) remove_upload_leftovers(folder);
        removed->set_value();
    }).detach();
    removal.wait_for(END_CLEAN_UP_WAIT);
    std::cout.flush();
    std::cerr.flush();
    platform::end_process(code);
}

void TavrikApp::setup_gui() {
    MainWindowCommands commands;
    commands.open_reception_folder = [this] { open_reception_folder(); };
    commands.select_folder = [this] { select_folder(); };
    commands.open_send_folder = [this] { open_send_folder(); };
    commands.select_send_folder = [this] { select_send_folder(); };
    commands.show_help_window = [this] { show_help_window(); };
    commands.fetch_public_ip = [this] { fetch_public_ip(); };
    commands.on_public_address_change = [this] { on_public_address_change(); };
    commands.on_local_address_choice = [this](int index) { on_local_address_choice(index); };
    LocalAddressList choices;
    for (std::size_t i = 0; i < local_addresses.size(); ++i) {
        choices.labels.push_back(QString::fromStdString(visible_text(address_label(local_addresses[i]))));
        if (local_addresses[i].address == local_ip) choices.current = static_cast<int>(i);
    }
    const MainWindowWidgets w =
        build_main_window(root, QString::fromStdString(local_ip),
                          QString::fromStdString(visible_text(path_to_utf8(state.reception_folder()))),
                          QString::fromStdString(visible_text(path_to_utf8(state.send_folder()))), commands, choices);
    local_ip_choice = w.local_ip_choice;
    status_led = w.status_led;
    status_text = w.status_text;
    public_address_var = w.public_address_var;
    url_var = w.url_var;
    qr_image_label = w.qr_image_label;
    folder_path_label = w.folder_path_label;
    send_folder_path_label = w.send_folder_path_label;
    log_text = w.log_text;
    // The first code (carrying the local address) comes once the server listens, and so does
    // the start line: the program waits for connections only if it could open its port.
}

void TavrikApp::setup_tray() {
    tray = new StatusTray(
        root, [this](const std::filesystem::path& folder) { open_folder_command(folder, "Dossier ouvert: "); }, this);
    arrival_sink_ = std::make_unique<ArrivalSink>([this](const std::string& line) { add_log(line); }, tray);
    arrivals_ = std::make_unique<ArrivalBatcher>(*env_.clock, *arrival_sink_);
}

std::pair<QImage, std::string> TavrikApp::generate_qr_code() const {
    std::string url = share_url(public_address, local_ip, port, token);
    return {qr_symbol_image(encode_qr(url)), std::move(url)};
}

bool TavrikApp::update_qr_code() {
    // A code that leads nowhere would send the user to a phone error: the space says why
    // there is none instead.
    if (!state.snapshot().server_running) {
        const std::string none =
            no_server_reason_.empty() ? NO_SERVER_TEXT : std::string(NO_SERVER_TEXT) + " : " + no_server_reason_;
        url_var->clear();
        url_var->setPlaceholderText(QString::fromStdString(none));
        qr_image = QPixmap();
        qr_image_label->setPixmap(qr_image);
        // The reason on lines of its own: the code's square is too narrow for one long line.
        qr_image_label->setText(QString::fromStdString(
            no_server_reason_.empty() ? NO_SERVER_TEXT
                                      : std::string(NO_SERVER_TEXT) + "\n\n" + no_server_reason_label_));
        return false;
    }
    try {
        auto [image, url] = generate_qr_code();
        url_var->setText(QString::fromStdString(url));
        qr_image = QPixmap::fromImage(qr_display_image(image));
        qr_image_label->setPixmap(qr_image);
        return true;
    } catch (const std::exception& e) {
        // A windowed program has no terminal on Windows: the log is where the user looks.
        const std::string line = std::string("QR Code non mis à jour : ") + e.what();
        std::cerr << line << std::endl;
        if (log_text) add_log(line);
        return false;
    }
}

void TavrikApp::fetch_public_ip() {
    // The thread reaches the window only through the dispatcher, which drops its tasks once
    // the application is gone; it never keeps the process alive.
    std::thread([this, dispatch = dispatch_, service = env_.public_ip_service] {
        auto set_field = [this, dispatch](std::string text) {
            dispatch->post([this, text = std::move(text)] {
                if (!window_alive_.isNull()) public_address_var->setText(QString::fromStdString(text));
            });
        };
        set_field(FETCHING_SENTINEL);
        const PublicIpAnswer answer = get_public_ip(service);
        if (answer.error) {
            dispatch->post([this, error = *answer.error] {
                add_log("Erreur lors de la récupération de l'IP publique: " + error);
            });
        }
        const std::string ip = answer.address.value_or("");
        set_field(ip);
        dispatch->post([this, ip] {
            add_log(ip.empty() ? std::string("Impossible de récupérer l'IP publique") : "IP publique récupérée: " + ip);
        });
    }).detach();
}

void TavrikApp::on_public_address_change() {
    const std::string text = public_address_var->text().toStdString();
    if (text == FETCHING_SENTINEL) return;
    public_address = text;
    // A code that could not be made leaves the picture, the URL and the log as they were.
    if (!update_qr_code()) return;
    if (!trim_whitespace(public_address).empty()) {
        add_log("QR Code mis à jour avec l'adresse publique: " + public_address);
    } else {
        add_log("QR Code mis à jour avec l'IP locale");
    }
}

void TavrikApp::on_local_address_choice(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= local_addresses.size()) return;
    const InterfaceAddress& picked = local_addresses[static_cast<std::size_t>(index)];
    local_ip = picked.address;
    const std::string what = picked.name.empty() ? picked.address : picked.address + " (« " + picked.name + " »)";
    // A public address in the entry still leads the link: the pick waits behind it.
    if (update_qr_code() && trim_whitespace(public_address).empty()) {
        add_log("QR Code mis à jour avec l'IP locale: " + what);
    } else {
        add_log("Adresse IP locale choisie: " + what);
    }
}

void TavrikApp::update_status_loop() {
    // The window is gone: the loop ends here, touching nothing.
    if (window_alive_.isNull()) {
        status_timer_->stop();
        return;
    }
    const StatusSnapshot status = state.snapshot();
    const double now = epoch_seconds(env_.clock->now());
    const StatusState light = status_state(status, now);
    show_status(status_led, status_text, light);
    tray->show_status(light);
    arrivals_->tick(status.transfer_in_progress);
    std::vector<std::string> phones;
    for (const SeenPhone& p : server_context_.phones->recent(now, SEEN_PHONES_WINDOW_SECONDS))
        phones.push_back(p.address + " (" + p.summary + ")");
    const QString tooltip = seen_phones_tooltip(phones);
    if (status_led->toolTip() != tooltip) status_led->setToolTip(tooltip);
    status_timer_->start();
}

bool TavrikApp::status_loop_scheduled() const { return status_timer_ && status_timer_->isActive(); }

void TavrikApp::open_folder_command(const std::filesystem::path& folder, const std::string& success_line) {
    try {
        ensure_folder(folder);
    } catch (const std::filesystem::filesystem_error& e) {
        const std::string line =
            "Impossible de créer le dossier " + path_to_utf8(folder) + " : " + error_text(e.code());
        std::cerr << visible_text(line) << std::endl;  // a folder's name drives no terminal
        add_log(line);
        return;
    }
    std::string error;
    if (env_.open_folder(folder, error)) {
        add_log(success_line + path_to_utf8(folder));
    } else {
        add_log("Erreur lors de l'ouverture du dossier: " + error);
    }
}

void TavrikApp::open_reception_folder() { open_folder_command(state.reception_folder(), "Dossier ouvert: "); }

void TavrikApp::open_send_folder() { open_folder_command(state.send_folder(), "Dossier d'envoi ouvert: "); }

void TavrikApp::select_folder() {
    const std::filesystem::path current = state.reception_folder();
    std::error_code ec;
    const std::filesystem::path start = std::filesystem::is_directory(current, ec) ? current : env_.home_dir;
    std::filesystem::path chosen = env_.folder_dialog(root, "Sélectionner le dossier de réception", start);
    if (chosen.empty()) return;
    chosen.make_preferred();  // stored and shown with the system's own separators
    state.set_reception_folder(chosen);
    if (std::find(reception_folders_.begin(), reception_folders_.end(), chosen) == reception_folders_.end())
        reception_folders_.push_back(chosen);
    save_config();
    folder_path_label->setText(QString::fromStdString(visible_text(path_to_utf8(chosen))));
    add_log("Dossier de réception changé: " + path_to_utf8(chosen));
}

void TavrikApp::select_send_folder() {
    const std::filesystem::path current = state.send_folder();
    std::error_code ec;
    const std::filesystem::path start = std::filesystem::is_directory(current, ec) ? current : env_.home_dir;
    std::filesystem::path chosen = env_.folder_dialog(root, "Dossier d'envoi vers Mobile", start);
    if (chosen.empty()) return;
    chosen.make_preferred();  // stored and shown with the system's own separators
    state.set_send_folder(chosen);
    save_config();
    send_folder_path_label->setText(QString::fromStdString(visible_text(path_to_utf8(chosen))));
    add_log("Dossier d'envoi changé: " + path_to_utf8(chosen));
}

QWidget* TavrikApp::show_help_window() { return open_help_window(root, listening_port()); }

void TavrikApp::start_transfer_server() {
    server_context_.token = token;
    server_context_.templates_dir = resource_path("templates");
    server_context_.state = &state;
    server_context_.clock = env_.clock;
    server_context_.post_log = [dispatch = dispatch_, this](std::string line) {
        dispatch->post([this, line = std::move(line)] { add_log(line); });
    };
    server_context_.file_received = [dispatch = dispatch_, this](const std::string& name, std::uint64_t size,
                                                                 const std::filesystem::path& folder) {
        dispatch->post([this, name, size, folder] { arrivals_->file_received(name, size, folder); });
    };
    server_context_.upload_write_fault = env_.upload_write_fault;
    server_context_.make_preview = env_.preview_maker ? env_.preview_maker : PreviewMaker(make_preview);
    server_context_.preview_cost = env_.preview_cost ? env_.preview_cost : PreviewCost(preview_cost);

    HttpServerOptions options;
    options.bind_address = env_.bind_address;
    options.port = port;
    options.spare_ports = env_.spare_ports;
    options.max_body = server_context_.max_body;
    server_app = std::make_unique<HttpServer>(make_router(server_context_), options);

    listening_port_ = listening_.get_future().share();
    server_thread = std::thread([this] { run_server(); });
}

void TavrikApp::run_server() {
    std::string error;
    const bool ok = server_app->start(error);
    const std::uint16_t first = port;
    const std::uint16_t tried = server_app->last_tried_port();
    if (ok) {
        // Only now: the light and the code say a phone can connect, and the line says where.
        state.set_server_running();
        post_to_gui([this, first, listening = server_app->port()] {
            add_log("Application démarrée. Serveur en attente de connexions...");
            add_log("Serveur démarré sur http://" + local_ip + ":" + std::to_string(listening));
            // The router still forwards the first choice, if anything: the user must know which
            // port to forward now.
            if (first != 0 && listening != first)
                add_log("Le port " + std::to_string(first) +
                        " est déjà utilisé par un autre programme : Plovarin écoute sur le port " +
                        std::to_string(listening) + ". Pour l'utiliser depuis l'extérieur, redirigez le port " +
                        std::to_string(listening) + " (TCP) de votre Box vers ce PC.");
        });
    } else if (error == PORT_TAKEN_REASON && tried != first) {
        const std::string range = std::to_string(first) + " à " + std::to_string(tried);
        no_server_reason_ = "aucun port libre de " + range;
        no_server_reason_label_ = "Aucun port libre\nde " + range;
        post_to_gui([this, range] {
            add_log("⚠️ Le serveur n'a pas pu démarrer : les ports " + range +
                    " sont tous déjà utilisés par d'autres programmes, aucun téléphone ne peut se connecter. "
                    "Fermez l'un de ces programmes puis redémarrez Plovarin.");
        });
    } else {
        post_to_gui([this, error, tried] {
            add_log("⚠️ Le serveur n'a pas pu démarrer sur le port " + std::to_string(tried) + " (" + error +
                    ") : aucun téléphone ne peut se connecter. Redémarrez Plovarin une fois la cause réglée.");
        });
    }
    // Told last, so whoever waits on the port finds the log line already queued.
    listening_.set_value(ok ? server_app->port() : 0);
}

std::uint16_t TavrikApp::listening_port() const { return listening_port_.valid() ? listening_port_.get() : 0; }

void TavrikApp::add_log(const std::string& message) {
    if (window_alive_.isNull()) return;  // a late line from another thread, after the window
    // One call, one row, whatever the message carries: names and addresses from outside can
    // neither start a row of their own nor turn the row's text around.
    const std::string line =
        "[" + format_local_time(env_.clock->now(), "%H:%M:%S") + "] " + visible_text(message) + "\n";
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
    // Standard output is nowhere to be seen in a windowed program: the log says it too.
    if (const auto error = config_file.save_config(reception, send))
        add_log("Erreur lors de la sauvegarde de la config: " + *error);
}

}  // namespace plovarin
