#include "ui/status_tray.h"

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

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

StatusTray::StatusTray(QWidget* window, OpenFolder open_folder, QObject* parent)
    : QObject(parent), window_(window), open_folder_(std::move(open_folder)) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    icon_ = new QSystemTrayIcon(this);
    connect(icon_, &QSystemTrayIcon::messageClicked, this, &StatusTray::notification_clicked);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) icon_clicked();
    });
}

StatusTray::~StatusTray() {
    // Gone from the taskbar at once, not when the system next looks.
    if (icon_) icon_->hide();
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
    if (!icon_ || !icon_->isVisible()) return;
    icon_->showMessage(QString::fromStdString(notice.title), QString::fromStdString(notice.message),
                       QSystemTrayIcon::Information);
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
