#include "ui/status_tray.h"

#include <QAction>
#include <QColor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#ifdef PLOVARIN_WITH_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#endif

#include "core/visible_text.h"

namespace plovarin {

TrayLook tray_look(StatusState state) {
    return {QString::fromUtf8(status_colour(state)), QString::fromUtf8(status_message(state))};
}

QIcon tray_light_icon(const QString& colour) {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // A dark ring keeps the light visible on a light taskbar as on a dark one.
        const qreal ring = size / 16.0;
        painter.setPen(QPen(QColor(0x22, 0x3E, 0x6D), ring));
        painter.setBrush(QColor(colour));
        painter.drawEllipse(QRectF(ring / 2, ring / 2, size - ring, size - ring));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

namespace {

// The five entities of XML, less the quotes, which a body never needs.
QString escape_markup(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }
    return out;
}

}  // namespace

TrayMessage tray_message(const ArrivalNotice& notice, bool body_markup) {
    const QString body = QString::fromStdString(visible_text(notice.message));
    return {QString::fromStdString(visible_text(notice.title)), body_markup ? escape_markup(body) : body};
}

bool notifications_read_markup() {
#ifdef PLOVARIN_WITH_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    // Without a StatusNotifier tray, Qt draws its own balloon, whose text is plain.
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value()) return false;
    const QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    // A service that doesn't answer at once is taken as one that reads markup: escaped text
    // shown raw is only odd, markup drawn from a name is the phone's.
    const QDBusReply<QStringList> capabilities = bus.call(ask, QDBus::Block, 2000);
    return !capabilities.isValid() || capabilities.value().contains(QStringLiteral("body-markup"));
#else
    return false;
#endif
}

StatusTray::StatusTray(QWidget* window, OpenFolder open_folder, TrayCommands commands, QObject* parent)
    : QObject(parent),
      window_(window),
      open_folder_(std::move(open_folder)),
      commands_(std::move(commands)),
      menu_(std::make_unique<QMenu>()) {
    open_window_action_ = menu_->addAction(QString::fromUtf8("Ouvrir Plovarin"));
    open_folder_action_ = menu_->addAction(QString::fromUtf8("Ouvrir le dossier de réception"));
    menu_->addSeparator();
    quit_action_ = menu_->addAction(QString::fromUtf8("Quitter"));
    // The default entry, as a double click on the icon does.
    menu_->setDefaultAction(open_window_action_);
    connect(open_window_action_, &QAction::triggered, this, &StatusTray::icon_clicked);
    connect(open_folder_action_, &QAction::triggered, this, [this] {
        if (commands_.open_reception_folder) commands_.open_reception_folder();
    });
    connect(quit_action_, &QAction::triggered, this, [this] {
        if (commands_.quit) commands_.quit();
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::messageClicked, this, &StatusTray::notification_clicked);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) icon_clicked();
    });
}

StatusTray::~StatusTray() {
    // Gone from the taskbar at once, not when the system next looks.
    if (icon_) {
        icon_->hide();
        icon_->setContextMenu(nullptr);
    }
}

bool StatusTray::shown() const { return icon_ != nullptr; }

void StatusTray::show_status(StatusState state) {
    if (has_state_ && state == state_) return;
    has_state_ = true;
    state_ = state;
    look_ = tray_look(state);
    if (!icon_) return;
    icon_->setIcon(tray_light_icon(look_.colour));
    icon_->setToolTip(look_.tooltip);
    // Shown once it has a picture: an icon without one is a blank square on Windows.
    if (!icon_->isVisible()) icon_->show();
}

void StatusTray::notify_arrival(const ArrivalNotice& notice) {
    notice_folder_ = notice.folder;
    const bool shown = icon_ && icon_->isVisible();
    if (shown && body_markup_ < 0) body_markup_ = notifications_read_markup() ? 1 : 0;
    last_message_ = tray_message(notice, body_markup_ == 1);
    if (!shown) return;
    icon_->showMessage(last_message_.title, last_message_.body, QSystemTrayIcon::Information);
}

void StatusTray::notification_clicked() {
    if (notice_folder_.empty()) return;
    open_folder_(notice_folder_);
}

void StatusTray::icon_clicked() {
    if (window_.isNull()) return;
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace plovarin
