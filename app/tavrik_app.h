#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "app/gui_dispatch.h"
#include "app/server_runner.h"
#include "app/share_link.h"
#include "app/status_loop.h"
#include "core/clock.h"
#include "core/local_ip.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "server/send/previews.h"
#include "share/public_ip.h"
#include "ui/folder_commands.h"
#include "ui/main_window.h"
#include "ui/notice_box.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QWidget;

namespace plovarin {

namespace platform {
class InstanceLock;
}

// The main window's title, by which a second copy finds the first one's window.
inline constexpr const char* WINDOW_TITLE = "Plovarin - Réception Mobile";

// Where the program finds its surroundings. The program takes the real ones; tests hand in
// temporary folders, a free port and their own clock.
struct AppEnvironment {
    std::filesystem::path settings_dir;  // holds the settings file: the executable's folder
    // Holds it instead when no file can be made in settings_dir (a program installed under
    // Program Files); empty: settings_dir whatever happens.
    std::filesystem::path user_settings_dir;
    // Only one running copy per name; empty: no such rule (tests that start several).
    std::string instance_name;
    std::filesystem::path home_dir;  // the default folders live under its Desktop
    // The Desktop itself when the system says where it is (moved out of the home folder by
    // OneDrive's backup or a policy); empty: home_dir/Desktop.
    std::filesystem::path desktop_dir;
    std::filesystem::path resource_dir;  // holds templates/
    // The first choice; when another program holds it, the next free one of the `spare_ports`
    // after it.
    std::uint16_t port = 5000;
    unsigned spare_ports = 9;
    std::string bind_address = "0.0.0.0";
    const Clock* clock = &system_clock();
    bool lookup_public_ip = true;  // tests keep the lookup off the network
    FolderDialog folder_dialog = system_folder_dialog();
    FolderOpener open_folder = system_folder_opener();
    NoticeBox notice_box = system_notice_box();
    PublicIpService public_ip_service;  // tests point it at a loopback server
    // This machine's IPv4 addresses, read once at start; tests hand in their own.
    std::function<std::vector<InterfaceAddress>()> local_addresses = list_local_addresses;
    // The system's entry that starts the program with the session (see platform/autostart.h),
    // by its name, and the program it starts; the window's check box shows and changes it.
    std::string autostart_name;
    std::filesystem::path program;
    // Started by that entry: the window opens minimised, without taking the focus.
    bool started_with_session = false;
    // Tests only: a failure for the writes of received files (the server's upload_write_fault).
    std::function<std::error_code(const std::string& client_name)> upload_write_fault;
    // Makes the send folder's previews, and tells what each will need of their memory; tests
    // hand in makers of their own.
    PreviewMaker preview_maker;
    PreviewCost preview_cost;

    static AppEnvironment real();
};

// Whether the command line is the one of the start at sign-in (platform::AUTOSTART_ARGUMENT
// after the program's name); any other argument is ignored, as the program reads none else.
bool started_with_session(const QStringList& arguments);

// A folder that can't be created at start-up: the one failure that ends the program.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another copy of the program runs already; the user has been told. The start ends here,
// before anything on disk was touched.
class AlreadyRunning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which of the two folders a command is about.
enum class FolderRole { reception, send };

// Owner of all of the program's state: folders, token, settings, the log and the window, with
// the share link, the status loop and the server runner it holds.
class TavrikApp : public QObject {
public:
    // Builds everything in start-up order and starts the server. Throws AlreadyRunning or
    // StartupError.
    TavrikApp(QWidget* root, AppEnvironment env = AppEnvironment::real());
    ~TavrikApp() override;

    void add_log(const std::string& message);      // GUI thread only
    void post_to_gui(std::function<void()> task);  // any thread
    std::filesystem::path resource_path(const std::string& relative) const;
    void save_config();  // both folders as they are now
    void save_config(const std::filesystem::path& reception, const std::filesystem::path& send);

    // The share URL and its QR symbol picture. Throws QrTooLong.
    std::pair<QImage, std::string> generate_qr_code() const;
    // Shows the current share URL and its code (see ShareLink::update_qr_code).
    bool update_qr_code();
    // Starts one lookup of the public address on a thread of its own.
    void fetch_public_ip();
    // Every change of the address entry's text.
    void on_public_address_change();
    // The user picked one of the share link's local addresses in the drop-down.
    void on_local_address_choice(int index);

    // One look at the status fields; schedules the next one while the window exists.
    void update_status_loop();
    bool status_loop_scheduled() const;

    // Folder commands of the window's buttons.
    void open_reception_folder();
    void open_send_folder();
    void select_folder();
    void select_send_folder();

    // Opens a new help window and returns it.
    QWidget* show_help_window();

    // Shows the window once it is built: as it is, or minimised without taking the focus when
    // the session started the program.
    void show_window();

    // The window's check box: makes or removes the system's entry that starts the program with
    // the session, and logs it; the box goes back to what the system holds if that failed.
    void set_autostart(bool on);
    QCheckBox* autostart_box() const { return autostart_box_; }

    // The tray's « Quitter »: closes the window, which ends the run as closing it does.
    void quit();

    // The end of the run, once the window is closed: the hidden files of unfinished uploads go
    // (waited for a moment at most), and the process ends with `code` at once, whatever the
    // server's threads are doing (an upload, a download, a preview stuck in a picture's
    // decoding) and whatever a lookup waits for: none of them is waited for. The settings are
    // saved at each change already.
    [[noreturn]] void end_run(int code);

    const AppEnvironment& environment() const { return env_; }
    // Waits until the server thread has tried to listen; then the port it really listens on
    // (differs from the first choice only in tests that ask for 0), or 0 when listening failed.
    std::uint16_t listening_port() const;

    // What the tests and the screenshot look at.
    // The access token of this run.
    const std::string& token() const { return token_; }
    // server_running, transfer_in_progress, last_ping_time and both folders.
    SharedState& state() { return state_; }
    const SettingsFile& config_file() const { return config_file_; }
    ShareLink& share_link() { return *share_link_; }
    StatusLoop& status_loop() { return *status_loop_; }
    QPlainTextEdit* log_view() const { return log_text_; }
    QLabel* folder_label(FolderRole role) const;

private:
    // Builds the window; its fields go to the share link and the folder commands, the rest is
    // returned for the status loop.
    MainWindowWidgets setup_gui();
    void start_transfer_server();

    void open_folder_command(const std::filesystem::path& folder, const std::string& success_line);
    // The one road of both "Sélectionner" buttons: the dialog, then the folder kept, saved, shown
    // and logged.
    void choose_folder(FolderRole role);

    void report_load(const LoadReport& report);

    QWidget* root_;
    AppEnvironment env_;
    std::unique_ptr<platform::InstanceLock> instance_lock_;
    QPointer<QWidget> window_alive_;  // null once the main window is gone
    std::shared_ptr<GuiDispatch> dispatch_;
    std::string token_;
    SettingsFile config_file_;
    SharedState state_;
    // Every reception folder of this run, where unfinished uploads may have their hidden files
    // (GUI thread).
    std::vector<std::filesystem::path> reception_folders_;

    std::unique_ptr<ShareLink> share_link_;
    std::unique_ptr<StatusLoop> status_loop_;
    std::unique_ptr<ServerRunner> server_;

    // The window's fields that the folder commands and the log update.
    QLabel* folder_path_label_ = nullptr;
    QLabel* send_folder_path_label_ = nullptr;
    QPlainTextEdit* log_text_ = nullptr;
    QCheckBox* autostart_box_ = nullptr;
};

}  // namespace plovarin
