#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include "core/arrival_batcher.h"
#include "ui/status_indicator.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace plovarin {

// What the tray icon shows for a state of the status light: the light's colour and its text.
struct TrayLook {
    QString colour;   // "#RRGGBB"
    QString tooltip;  // the light's own text
};
TrayLook tray_look(StatusState state);

// The tray's picture: a round light of `colour`, at the sizes the systems ask for.
QIcon tray_light_icon(const QString& colour);

// A notification of a batch as it is handed to the system: its title, and its body as the
// desktop reads it. The names in both are made visible (visible_text). Where the desktop's
// notification service reads the body as markup (`body_markup`), its "&", "<" and ">" are
// written as entities, so that a name shows as it is instead of being drawn as markup.
struct TrayMessage {
    QString title;
    QString body;
};
TrayMessage tray_message(const ArrivalNotice& notice, bool body_markup);

// Whether the desktop reads a notification's body as markup. Only Linux's D-Bus notifications
// may: Qt hands them to the notification service when the tray is a StatusNotifier one, and
// the service says whether it reads markup ("body-markup"). Windows' notifications, like the
// balloon Qt draws itself on an older tray, are plain text.
bool notifications_read_markup();

// What the tray's menu offers besides bringing the window forward.
struct TrayCommands {
    std::function<void()> open_reception_folder;  // as the window's button
    std::function<void()> quit;                   // as closing the window
};

// The program's icon in the system tray: coloured as the status light, the light's text as its
// tooltip, a click that brings the window forward, a menu on the right click (« Ouvrir
// Plovarin », « Ouvrir le dossier de réception », « Quitter »), and the notifications of
// received files, whose click opens the folder they are in. Where the desktop has no tray (a bare X server, some
// Linux desktops) it shows nothing and does nothing else: the log says it all.
class StatusTray : public QObject, public ArrivalNotifier {
public:
    // Opens a folder in the file manager, as the window's button does.
    using OpenFolder = std::function<void(const std::filesystem::path&)>;

    StatusTray(QWidget* window, OpenFolder open_folder, TrayCommands commands = {}, QObject* parent = nullptr);
    ~StatusTray() override;

    // Whether the desktop has a tray, and so whether anything is shown.
    bool shown() const;

    // Follows the status light; does nothing while the state stays the same.
    void show_status(StatusState state);
    const TrayLook& look() const { return look_; }

    // Shows a notification of the batch (a toast on Windows, the desktop's notifications on
    // Linux); the folder it names is the one its click opens.
    void notify_arrival(const ArrivalNotice& notice) override;
    // What the latest notification said, as handed to the system (also where there is no tray).
    const TrayMessage& last_message() const { return last_message_; }

    // A click on the latest notification: opens its folder (nothing when none was shown).
    void notification_clicked();
    // A click on the icon: the window comes forward, restored if it was minimised.
    void icon_clicked();

    // The right click's menu (made also where there is no tray) and its entries, in order.
    QMenu* menu() const { return menu_.get(); }
    QAction* open_window_action() const { return open_window_action_; }
    QAction* open_folder_action() const { return open_folder_action_; }
    QAction* quit_action() const { return quit_action_; }

private:
    QPointer<QWidget> window_;
    OpenFolder open_folder_;
    TrayCommands commands_;
    std::unique_ptr<QMenu> menu_;
    QAction* open_window_action_ = nullptr;
    QAction* open_folder_action_ = nullptr;
    QAction* quit_action_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;  // none without a tray
    bool has_state_ = false;
    StatusState state_ = StatusState::stopped;
    TrayLook look_;
    std::filesystem::path notice_folder_;
    TrayMessage last_message_;
    int body_markup_ = -1;  // notifications_read_markup(), asked once at the first notification
};

}  // namespace plovarin
