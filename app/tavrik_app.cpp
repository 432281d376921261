#include "app/tavrik_app.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRect>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/preview.h"
#include "core/error_text.h"
#include "core/paths.h"
#include "core/platform/autostart.h"
#include "core/platform/folders.h"
#include "core/platform/process.h"
#include "core/token.h"
#include "core/visible_text.h"
#include "server/server_context.h"
#include "server/upload/upload_route.h"
#include "ui/help_window.h"
#include "ui/main_window.h"
#include "ui/theme.h"

namespace plovarin {

namespace {

// The longest the end of the run waits for the hidden files of unfinished uploads to go.
constexpr std::chrono::milliseconds END_CLEAN_UP_WAIT{500};

// What the folder dialog and the log say for each of the two folders.
struct FolderChoiceTexts {
    const char* dialog_title;
    const char* changed_line;
};
constexpr FolderChoiceTexts RECEPTION_CHOICE{"Sélectionner le dossier de réception", "Dossier de réception changé: "};
constexpr FolderChoiceTexts SEND_CHOICE{"Dossier d'envoi vers Mobile", "Dossier d'envoi changé: "};

}  // namespace

AppEnvironment AppEnvironment::real() {
    AppEnvironment env;
    env.settings_dir = platform::executable_dir();
    if (const auto root = platform::user_settings_root(); !root.empty()) env.user_settings_dir = root / "Plovarin";
    env.instance_name = "Plovarin-instance";
    env.home_dir = platform::home_dir();
    env.desktop_dir = platform::desktop_dir();
    env.resource_dir = env.settings_dir;
    env.autostart_name = "Plovarin";
    env.program = platform::executable_path();
    return env;
}

bool started_with_session(const QStringList& arguments) {
    return arguments.indexOf(QString::fromLatin1(platform::AUTOSTART_ARGUMENT), 1) > 0;
}

TavrikApp::TavrikApp(QWidget* root_window, AppEnvironment env)
    : root_(root_window),
      env_(std::move(env)),
      window_alive_(root_window),
      dispatch_(std::make_shared<GuiDispatch>(this)),
      config_file_(env_.settings_dir / CONFIG_FILE_NAME, env_.home_dir) {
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
    config_file_ = SettingsFile(place.write_to, env_.home_dir, env_.desktop_dir, place.read_from);

    root_->setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    // Sized for the screen it opens on: the whole QR code must be on it.
    const QScreen* screen = root_->screen() ? root_->screen() : QGuiApplication::primaryScreen();
    fit_window_to_screen(root_, screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080));
    root_->setObjectName("main_window");

    token_ = make_token();
    const LocalAddressChoice address_choice = choose_local_address(env_.local_addresses());
    share_link_ =
        std::make_unique<ShareLink>(root_, token_, address_choice, env_.port, state_, dispatch_, env_.public_ip_service,
                                    [this](const std::string& line) { add_log(line); });

    Folders folders;
    LoadReport load_report;
    try {
        folders = config_file_.load_config(&load_report);
        ensure_folder(folders.reception_folder);
        ensure_folder(folders.send_folder);
    } catch (const std::filesystem::filesystem_error& e) {
        throw StartupError("Impossible de créer le dossier « " + path_to_utf8(e.path1()) +
                           " » : " + error_text(e.code()));
    }
    state_.set_reception_folder(folders.reception_folder);
    reception_folders_.push_back(folders.reception_folder);
    state_.set_send_folder(folders.send_folder);
    // Files a previous run was receiving when it was stopped can't be finished: nobody will
    // send their rest, and the hidden name keeps the user from seeing them pile up.
    remove_upload_leftovers(folders.reception_folder);

    const MainWindowWidgets widgets = setup_gui();
    status_loop_ = std::make_unique<StatusLoop>(
        root_, widgets.status_led, widgets.status_text, state_, *env_.clock,
        [this](const std::string& line) { add_log(line); },
        [this](const std::filesystem::path& folder) { open_folder_command(folder, "Dossier ouvert: "); },
        TrayCommands{[this] { open_reception_folder(); }, [this] { quit(); }});
    start_transfer_server();
    // Starting to listen takes a moment, and the window must not offer a code before it is known
    // to lead somewhere. Whatever the server thread had to say is queued by now, so the lines
    // below follow it in the log.
    if (const std::uint16_t listening = listening_port(); listening != 0) {
        share_link_->server_listens(listening);
    } else {
        share_link_->server_down(server_->no_server_reason(), server_->no_server_reason_label());
    }
    update_qr_code();
    if (place.beside_read_only) {
        const std::string line = "Le dossier de Plovarin n'accepte pas de fichier : réglages lus dans « " +
                                 path_to_utf8(config_file_.read_path()) + " », enregistrés dans « " +
                                 path_to_utf8(config_file_.path()) + " ».";
        post_to_gui([this, line] { add_log(line); });
    }
    report_load(load_report);
    if (!address_choice.reason.empty()) post_to_gui([this, line = address_choice.reason] { add_log(line); });

    status_loop_->start(server_->context().phones);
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
            env_.notice_box(root_, visible_text(text));
        });
    }
}

TavrikApp::~TavrikApp() {
    // From here on, late posts from request or lookup threads are dropped.
    dispatch_->close();
    // Joins the server thread, then closes every connection, before what the routes use goes.
    server_.reset();
}

void TavrikApp::end_run(int code) {
    dispatch_->close();
    // The icon goes with the window.
    if (status_loop_) status_loop_->end();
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

void TavrikApp::show_window() {
    if (!env_.started_with_session) {
        root_->show();
        return;
    }
    // In the taskbar and the tray, leaving the focus to whatever the user opens first.
    root_->setAttribute(Qt::WA_ShowWithoutActivating);
    root_->showMinimized();
    // Brought forward later (the tray, the taskbar), it takes the focus as any window does.
    root_->setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void TavrikApp::set_autostart(bool on) {
    if (env_.autostart_name.empty()) return;
    const std::optional<std::string> error = on ? platform::set_autostart(env_.autostart_name, env_.program)
                                                : platform::remove_autostart(env_.autostart_name);
    if (error) {
        add_log(std::string(on ? "Impossible d'activer" : "Impossible de désactiver") +
                " le lancement à l'ouverture de session : " + *error);
        autostart_box_->setChecked(platform::autostart_command(env_.autostart_name).has_value());
        return;
    }
    add_log(on ? "Lancement à l'ouverture de session activé" : "Lancement à l'ouverture de session désactivé");
}

void TavrikApp::quit() {
    // As the user closes it: the event loop ends with the last window, and main ends the run.
    if (!window_alive_.isNull()) root_->close();
}

MainWindowWidgets TavrikApp::setup_gui() {
    MainWindowCommands commands;
    commands.open_reception_folder = [this] { open_reception_folder(); };
    commands.select_folder = [this] { select_folder(); };
    commands.open_send_folder = [this] { open_send_folder(); };
    commands.select_send_folder = [this] { select_send_folder(); };
    commands.show_help_window = [this] { show_help_window(); };
    commands.fetch_public_ip = [this] { fetch_public_ip(); };
    commands.on_public_address_change = [this] { on_public_address_change(); };
    commands.on_local_address_choice = [this](int index) { on_local_address_choice(index); };
    commands.on_autostart_toggled = [this](bool on) { set_autostart(on); };
    const MainWindowWidgets w =
        build_main_window(root_, QString::fromStdString(share_link_->local_ip()),
                          QString::fromStdString(visible_text(path_to_utf8(state_.reception_folder()))),
                          QString::fromStdString(visible_text(path_to_utf8(state_.send_folder()))), commands,
                          share_link_->address_list());
    share_link_->attach(w);
    folder_path_label_ = w.folder_path_label;
    send_folder_path_label_ = w.send_folder_path_label;
    log_text_ = w.log_text;
    autostart_box_ = w.autostart_box;
    // The system holds the choice: the box shows it as it is now.
    if (env_.autostart_name.empty())
        autostart_box_->parentWidget()->hide();  // its panel: nothing else in it
    else
        autostart_box_->setChecked(platform::autostart_command(env_.autostart_name).has_value());
    // The first code (carrying the local address) comes once the server listens, and so does
    // the start line: the program waits for connections only if it could open its port.
    return w;
}

std::pair<QImage, std::string> TavrikApp::generate_qr_code() const { return share_link_->generate_qr_code(); }

bool TavrikApp::update_qr_code() { return share_link_->update_qr_code(); }

void TavrikApp::fetch_public_ip() { share_link_->fetch_public_ip(); }

void TavrikApp::on_public_address_change() { share_link_->on_public_address_change(); }

void TavrikApp::on_local_address_choice(int index) { share_link_->on_local_address_choice(index); }

void TavrikApp::update_status_loop() { status_loop_->tick(); }

bool TavrikApp::status_loop_scheduled() const { return status_loop_ && status_loop_->scheduled(); }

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

void TavrikApp::open_reception_folder() { open_folder_command(state_.reception_folder(), "Dossier ouvert: "); }

void TavrikApp::open_send_folder() { open_folder_command(state_.send_folder(), "Dossier d'envoi ouvert: "); }

void TavrikApp::select_folder() { choose_folder(FolderRole::reception); }

void TavrikApp::select_send_folder() { choose_folder(FolderRole::send); }

void TavrikApp::choose_folder(FolderRole role) {
    const bool reception = role == FolderRole::reception;
    const FolderChoiceTexts& texts = reception ? RECEPTION_CHOICE : SEND_CHOICE;
    const std::filesystem::path current = reception ? state_.reception_folder() : state_.send_folder();
    std::error_code ec;
    const std::filesystem::path start = std::filesystem::is_directory(current, ec) ? current : env_.home_dir;
    std::filesystem::path chosen = env_.folder_dialog(root_, texts.dialog_title, start);
    if (chosen.empty()) return;
    chosen.make_preferred();  // stored and shown with the system's own separators
    if (reception) {
        state_.set_reception_folder(chosen);
        // Its unfinished uploads' hidden files go at the end of the run, like the first one's.
        if (std::find(reception_folders_.begin(), reception_folders_.end(), chosen) == reception_folders_.end())
            reception_folders_.push_back(chosen);
    } else {
        state_.set_send_folder(chosen);
    }
    save_config();
    folder_label(role)->setText(QString::fromStdString(visible_text(path_to_utf8(chosen))));
    add_log(texts.changed_line + path_to_utf8(chosen));
}

QWidget* TavrikApp::show_help_window() { return open_help_window(root_, listening_port()); }

void TavrikApp::start_transfer_server() {
    ServerContext context;
    context.token = token_;
    context.templates_dir = resource_path("templates");
    context.state = &state_;
    context.clock = env_.clock;
    context.post_log = [dispatch = dispatch_, this](std::string line) {
        dispatch->post([this, line = std::move(line)] { add_log(line); });
    };
    context.file_received = [dispatch = dispatch_, this](const std::string& name, std::uint64_t size,
                                                         const std::filesystem::path& folder) {
        dispatch->post([this, name, size, folder] { status_loop_->file_received(name, size, folder); });
    };
    context.upload_write_fault = env_.upload_write_fault;
    context.make_preview = env_.preview_maker ? env_.preview_maker : PreviewMaker(make_preview);
    context.preview_cost = env_.preview_cost ? env_.preview_cost : PreviewCost(preview_cost);

    HttpServerOptions options;
    options.bind_address = env_.bind_address;
    options.port = env_.port;
    options.spare_ports = env_.spare_ports;
    server_ = std::make_unique<ServerRunner>(std::move(context), options, share_link_->local_ip(),
                                             [dispatch = dispatch_, this](std::vector<std::string> lines) {
                                                 dispatch->post([this, lines = std::move(lines)] {
                                                     for (const std::string& line : lines) add_log(line);
                                                 });
                                             });
    server_->start();
}

std::uint16_t TavrikApp::listening_port() const { return server_ ? server_->listening_port() : 0; }

QLabel* TavrikApp::folder_label(FolderRole role) const {
    return role == FolderRole::reception ? folder_path_label_ : send_folder_path_label_;
}

void TavrikApp::add_log(const std::string& message) {
    if (window_alive_.isNull()) return;  // a late line from another thread, after the window
    // One call, one row, whatever the message carries: names and addresses from outside can
    // neither start a row of their own nor turn the row's text around.
    const std::string line =
        "[" + format_local_time(env_.clock->now(), "%H:%M:%S") + "] " + visible_text(message) + "\n";
    // Always at the very end, wherever the user left the cursor in the box.
    QTextCursor cursor(log_text_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(line));
    log_text_->verticalScrollBar()->setValue(log_text_->verticalScrollBar()->maximum());
}

void TavrikApp::post_to_gui(std::function<void()> task) { dispatch_->post(std::move(task)); }

std::filesystem::path TavrikApp::resource_path(const std::string& relative) const {
    return env_.resource_dir / path_from_utf8(relative);
}

void TavrikApp::save_config() { save_config(state_.reception_folder(), state_.send_folder()); }

void TavrikApp::save_config(const std::filesystem::path& reception, const std::filesystem::path& send) {
    // Standard output is nowhere to be seen in a windowed program: the log says it too.
    if (const auto error = config_file_.save_config(reception, send))
        add_log("Erreur lors de la sauvegarde de la config: " + *error);
}

}  // namespace plovarin
