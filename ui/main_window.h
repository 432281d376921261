#pragma once

#include <functional>

#include <QString>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRect;
class QWidget;

namespace plovarin {

// What the window's buttons and the address entry call.
struct MainWindowCommands {
    std::function<void()> open_reception_folder;
    std::function<void()> select_folder;
    std::function<void()> open_send_folder;
    std::function<void()> select_send_folder;
    std::function<void()> show_help_window;
    std::function<void()> fetch_public_ip;
    std::function<void()> on_public_address_change;    // every change of the entry's text
    std::function<void(int)> on_local_address_choice;  // the index picked in the drop-down
    std::function<void(bool)> on_autostart_toggled;    // the user ticked or cleared the box
};

// The local addresses the user may pick from, as the drop-down shows them, and the one in use.
struct LocalAddressList {
    QStringList labels;
    int current = 0;
};

// The widgets that the rest of the program updates, and the buttons (for tests).
struct MainWindowWidgets {
    QLabel* link_line = nullptr;
    QLabel* status_led = nullptr;
    QLabel* status_text = nullptr;
    QLabel* local_ip_label = nullptr;
    QComboBox* local_ip_choice = nullptr;  // only with two addresses or more
    QLineEdit* public_address_var = nullptr;
    QLineEdit* url_var = nullptr;
    QLabel* qr_image_label = nullptr;
    QLabel* folder_path_label = nullptr;
    QLabel* send_folder_path_label = nullptr;
    QPlainTextEdit* log_text = nullptr;
    // « Lancer Plovarin à l'ouverture de session », unticked until the program says otherwise.
    QCheckBox* autostart_box = nullptr;

    QPushButton* header_open_button = nullptr;
    QPushButton* header_settings_button = nullptr;
    QPushButton* help_button = nullptr;
    QPushButton* refresh_ip_button = nullptr;
    QPushButton* reception_open_button = nullptr;
    QPushButton* reception_change_button = nullptr;
    QPushButton* send_open_button = nullptr;
    QPushButton* send_change_button = nullptr;
};

// Fills `root` with the main window's sections, top to bottom, inside one scrolling area:
// link line, status, header, addresses, QR code, both folders, the start at sign-in, log. With two local addresses
// or more, a drop-down beside the local-address label offers them.
MainWindowWidgets build_main_window(QWidget* root, const QString& local_ip, const QString& reception_folder,
                                    const QString& send_folder, const MainWindowCommands& commands,
                                    const LocalAddressList& local_addresses = {});

// The window's size on a screen whose free area (without the taskbar) is `available`: 950 × 800,
// resizable down to 900 × 750, wherever that fits; on a smaller screen (a laptop at 1366 × 768,
// or 1920 × 1080 shown at 150 %) both shrink to what fits, title bar and borders included, and
// the window is centred in that area, so none of it lies past the screen's edge.
void fit_window_to_screen(QWidget* window, const QRect& available);

// The link line: the maker's web address (a build setting), two spaces and the credit line;
// the credit line alone when the build names no address.
QString link_line_text();
QString maker_address();

}  // namespace plovarin
