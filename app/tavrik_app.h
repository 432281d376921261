#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>

#include "core/arrival_batcher.h"
#include "core/clock.h"
#include "app/gui_dispatch.h"
#include "core/local_ip.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "server/http/http_server.h"
#include "server/server_context.h"
#include "share/public_ip.h"
#include "ui/folder_commands.h"
#include "ui/notice_box.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class QWidget;

namespace plovarin {

namespace platform {
class InstanceLock;
}
class StatusTray;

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
    // Makes the send folder's previews, and tells what each will need of their memory; tests
    // hand in makers of their own.
    PreviewMaker preview_maker;
    PreviewCost preview_cost;

    static AppEnvironment real();
};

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

// Owner of all of the program's state: folders, token, addresses, the server, the status
// fields and the window.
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

    // Fields, in start-up order.
    QWidget* root;
    std::thread server_thread;
    std::unique_ptr<HttpServer> server_app;
    std::string token;
    // The share link's local address: the default, then the user's pick. Read and written on the
    // GUI thread only (the server's threads never use it).
    std::string local_ip;
    // The addresses the user may pick from in the window (the drop-down shows when there are two
    // or more); the pick holds for the session and is never saved.
    std::vector<InterfaceAddress> local_addresses;
    std::string public_address;
    std::uint16_t port;  // the first choice, then the port the server listens on
    SettingsFile config_file;
    SharedState state;  // server_running, transfer_in_progress, last_ping_time, both folders

    // The widgets that the commands, the status light and the share link update.
    QLabel* status_led = nullptr;
    QLabel* status_text = nullptr;
    QComboBox* local_ip_choice = nullptr;  // null with a single address
    QLineEdit* public_address_var = nullptr;
    QLineEdit* url_var = nullptr;
    QLabel* qr_image_label = nullptr;
    QLabel* folder_path_label = nullptr;
    QLabel* send_folder_path_label = nullptr;
    QPlainTextEdit* log_text = nullptr;

    QPixmap qr_image;  // the picture qr_image_label shows

    // The icon in the system tray and the notifications of received files; shows nothing where
    // the desktop has no tray.
    StatusTray* tray = nullptr;

    // The share URL and its QR symbol picture. Throws QrTooLong.
    std::pair<QImage, std::string> generate_qr_code() const;
    // Shows the current share URL and its code; on failure keeps what is shown and reports on
    // standard error and in the log. While the server doesn't listen, shows « Serveur non
    // démarré » in their place instead. True when a code was shown.
    bool update_qr_code();
    // Starts one lookup of the public address on a thread of its own.
    void fetch_public_ip();
    // Every change of the address entry's text.
    void on_public_address_change();
    // The user picked local_addresses[index] in the drop-down.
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

    // The end of the run, once the window is closed: the hidden files of unfinished uploads go
    // (waited for a moment at most), and the process ends with `code` at once, whatever the
    // server's threads are doing (an upload, a download, a preview stuck in a picture's
    // decoding) and whatever a lookup waits for: none of them is waited for. The settings are
    // saved at each change already.
    [[noreturn]] void end_run(int code);

    const AppEnvironment& environment() const { return env_; }
    // Waits until the server thread has tried to listen; then the port it really listens on
    // (differs from `port` only in tests that ask for 0), or 0 when listening failed.
    std::uint16_t listening_port() const;

private:
    void setup_gui();
    void setup_tray();
    void start_transfer_server();
    void run_server();

    void open_folder_command(const std::filesystem::path& folder, const std::string& success_line);

    void report_load(const LoadReport& report);

    AppEnvironment env_;
    std::unique_ptr<platform::InstanceLock> instance_lock_;
    QPointer<QWidget> window_alive_;  // null once the main window is gone
    QTimer* status_timer_ = nullptr;
    std::shared_ptr<GuiDispatch> dispatch_;
    // Received files gathered into batches, each told in the log and by the tray (GUI thread).
    std::unique_ptr<ArrivalNotifier> arrival_sink_;
    std::unique_ptr<ArrivalBatcher> arrivals_;
    ServerContext server_context_;
    // Every reception folder of this run, where unfinished uploads may have their hidden files
    // (GUI thread).
    std::vector<std::filesystem::path> reception_folders_;
    // Why the server doesn't listen, when the window can say it plainly: in the link's place,
    // and the same broken into lines in the code's. Written by the server thread before it
    // tells the port (listening_), read on the GUI thread only after that.
    std::string no_server_reason_;
    std::string no_server_reason_label_;
    std::promise<std::uint16_t> listening_;
    std::shared_future<std::uint16_t> listening_port_;
};

}  // namespace plovarin
