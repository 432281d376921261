#include "ui/main_window.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRect>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/palette.h"
#include "ui/theme.h"

namespace plovarin {

namespace {

// Side margin of every section.
constexpr int SECTION_SIDE = 15;
// Folder paths wrap at this width.
constexpr int FOLDER_PATH_WRAP = 700;

// The QR code's side: as drawn, and the least it shrinks to on a short window (still read by a
// phone held at arm's length).
constexpr int QR_SIDE = 340;
constexpr int QR_MIN_SIDE = 150;
// What the system adds around the window's content: title bar and borders.
constexpr int FRAME_WIDTH = 16;
constexpr int FRAME_HEIGHT = 40;

// Keeps the QR code whole in the visible part of the scrolling area while the content is
// scrolled to its top: on a window too short for everything, the code shrinks (down to
// QR_MIN_SIDE) and the panels below it are reached by scrolling.
class QrFitter : public QObject {
public:
    QrFitter(QScrollArea* scroll, QLabel* qr)
        : QObject(scroll), scroll_(scroll), viewport_(scroll->viewport()), qr_(qr) {
        viewport_->installEventFilter(this);
    }

protected:
    // The viewport is compared by the pointer kept, never asked of the scroll area: events still
    // come while the area is being destroyed, when it is no longer a scroll area.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == viewport_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) fit();
        return QObject::eventFilter(watched, event);
    }

private:
    void fit() {
        QWidget* content = scroll_->widget();
        if (!content) return;
        // The sections above the code keep their height whatever the code's size.
        const int top = qr_->mapTo(content, QPoint(0, 0)).y();
        const int room = viewport_->height() - top - 6;
        const int side = std::clamp(room, QR_MIN_SIDE, QR_SIDE);
        if (qr_->width() != side) qr_->setFixedSize(side, side);
    }

    QScrollArea* scroll_;
    QWidget* viewport_;
    QLabel* qr_;
};

// The link line opens the maker's address on a left click anywhere on it.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, QString address, QWidget* parent)
        : QLabel(text, parent), address_(std::move(address)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && !address_.isEmpty() && rect().contains(event->position().toPoint()))
            QDesktopServices::openUrl(QUrl(address_));
        QLabel::mouseReleaseEvent(event);
    }

private:
    QString address_;
};

// The drop-down of the theme: the style sheet gives it the entries' look, which takes away the
// system's arrow; it draws its own, in the entries' text colour.
class ThemedComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override {
        QComboBox::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre(width() - 14.0, height() / 2.0);
        QPainterPath arrow;
        arrow.moveTo(centre + QPointF(-5, -3));
        arrow.lineTo(centre + QPointF(5, -3));
        arrow.lineTo(centre + QPointF(0, 3));
        arrow.closeSubpath();
        painter.fillPath(arrow, QColor(QString::fromLatin1(TEXT_FIELD)));
    }
};

QLabel* make_label(const QString& text, int size, FontWeight weight = FontWeight::normal, const char* role = nullptr) {
    auto* label = new QLabel(text);
    label->setFont(segoe_font(size, weight));
    if (role) label->setProperty("role", role);
    return label;
}

// Adds `widget` to a column with `above` and `below` pixels of space, as the sections ask.
void add_spaced(QVBoxLayout* column, QWidget* widget, int above, int below, Qt::Alignment align = Qt::AlignHCenter) {
    column->addSpacing(above);
    column->addWidget(widget, 0, align);
    column->addSpacing(below);
}

void add_spaced(QVBoxLayout* column, QLayout* row, int above, int below) {
    column->addSpacing(above);
    column->addLayout(row);
    column->addSpacing(below);
}

QVBoxLayout* panel_column(QWidget* panel) {
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

void connect_command(QPushButton* button, const std::function<void()>& command) {
    QObject::connect(button, &QPushButton::clicked, button, [command] {
        if (command) command();
    });
}

// One folder panel: its title, the path and the "open" / "change" buttons.
QWidget* folder_panel(const QString& title, const QString& path, QLabel*& path_label, QPushButton*& open_button,
                      QPushButton*& change_button) {
    QWidget* panel = make_panel();
    QVBoxLayout* column = panel_column(panel);
    add_spaced(column, make_label(title, 14, FontWeight::bold), 6, 6);

    path_label = make_label(path, 12, FontWeight::normal, "hint");
    // A folder's name as it is, even one that looks like markup.
    path_label->setTextFormat(Qt::PlainText);
    path_label->setWordWrap(true);
    path_label->setAlignment(Qt::AlignCenter);
    path_label->setMaximumWidth(FOLDER_PATH_WRAP);
    path_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Centred, as wide as the panel allows up to the wrapping width.
    auto* path_row = new QHBoxLayout;
    path_row->addStretch(1);
    path_row->addWidget(path_label, 100);
    path_row->addStretch(1);
    add_spaced(column, path_row, 4, 4);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);  // 6 on either side of each button
    row->addStretch();
    open_button =
        make_button(QString::fromUtf8("Ouvrir le dossier"), ButtonKind::primary, ButtonShape::folder, 150, 12);
    change_button =
        make_button(QString::fromUtf8("Changer le dossier"), ButtonKind::secondary, ButtonShape::folder, 150, 12);
    row->addWidget(open_button);
    row->addWidget(change_button);
    row->addStretch();
    add_spaced(column, row, 8, 8);
    return panel;
}

}  // namespace

void fit_window_to_screen(QWidget* window, const QRect& available) {
    const QSize preferred(950, 800);
    const QSize least(900, 750);
    const QSize room = (available.size() - QSize(FRAME_WIDTH, FRAME_HEIGHT)).expandedTo(QSize(1, 1));
    const QSize size = preferred.boundedTo(room);
    window->setMinimumSize(least.boundedTo(room));
    window->resize(size);
    // A top-level window's position is its frame's.
    window->move(available.x() + std::max(0, (available.width() - size.width() - FRAME_WIDTH) / 2),
                 available.y() + std::max(0, (available.height() - size.height() - FRAME_HEIGHT) / 2));
}

QString maker_address() { return QString::fromUtf8(PLOVARIN_MAKER_URL); }

QString link_line_text() {
    const QString credit = QString::fromUtf8("Plovarin " PLOVARIN_VERSION);
    const QString address = maker_address();
    return address.isEmpty() ? credit : address + "  " + credit;
}

MainWindowWidgets build_main_window(QWidget* root, const QString& local_ip, const QString& reception_folder,
                                    const QString& send_folder, const MainWindowCommands& commands,
                                    const LocalAddressList& local_addresses) {
    MainWindowWidgets w;

    auto* root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(root);
    // The theme goes on the window's content, not on the window itself: a style sheet reaches
    // every widget whose parents lead to where it is set, message boxes and the folder dialog
    // opened over the window included, and those must keep the system's readable look.
    scroll->setStyleSheet(aero_theme_sheet());
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    root_layout->addWidget(scroll);

    auto* content = new QWidget;
    content->setObjectName("scroll_content");
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(SECTION_SIDE, 0, SECTION_SIDE, 0);
    sections->setSpacing(0);

    // 1. Link line.
    w.link_line = new LinkLabel(link_line_text(), maker_address(), content);
    w.link_line->setFont(segoe_font(11));
    w.link_line->setProperty("role", "link");
    // Only a line that leads somewhere gets the hand.
    if (!maker_address().isEmpty()) w.link_line->setCursor(Qt::PointingHandCursor);
    add_spaced(sections, w.link_line, 8, 2);

    // 2. Status.
    {
        QWidget* panel = make_panel();
        auto* row = new QHBoxLayout(panel);
        row->setContentsMargins(SECTION_SIDE, 8, SECTION_SIDE, 8);
        row->setSpacing(0);
        w.status_led = make_label(QString::fromUtf8("●"), 40, FontWeight::bold);
        w.status_led->setObjectName("status_led");
        w.status_led->setFixedWidth(50);
        w.status_led->setAlignment(Qt::AlignCenter);
        w.status_led->setContentsMargins(0, 5, 0, 5);
        w.status_text = make_label(QString::fromUtf8("Statut: Serveur arrêté"), 14, FontWeight::bold);
        w.status_text->setObjectName("status_text");
        w.status_text->setContentsMargins(0, 5, 0, 5);
        row->addWidget(w.status_led);
        row->addSpacing(12);
        row->addWidget(w.status_text);
        row->addStretch();
        add_spaced(sections, panel, 10, 5, {});
    }

    // 3. Header: title and three buttons.
    {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        auto* title = make_label(QString::fromUtf8("Plovarin"), 28, FontWeight::bold, "title");
        title->setContentsMargins(SECTION_SIDE, 8, SECTION_SIDE, 8);
        row->addWidget(title);
        row->addStretch();
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(SECTION_SIDE + 6, 8, SECTION_SIDE + 6, 8);
        buttons->setSpacing(12);
        w.header_open_button =
            make_button(QString::fromUtf8("📁 Ouvrir le dossier"), ButtonKind::primary, ButtonShape::header, 150, 13);
        w.header_settings_button =
            make_button(QString::fromUtf8("⚙️ Paramètres"), ButtonKind::secondary, ButtonShape::header, 120, 13);
        w.help_button = make_button(QString::fromUtf8("❓ Aide"), ButtonKind::secondary, ButtonShape::header, 100, 13);
        buttons->addWidget(w.header_open_button);
        buttons->addWidget(w.header_settings_button);
        buttons->addWidget(w.help_button);
        row->addLayout(buttons);
        add_spaced(sections, row, 10, 8);
    }

    // 4. Addresses and the share URL.
    {
        QWidget* panel = make_panel();
        QVBoxLayout* column = panel_column(panel);
        if (local_addresses.labels.size() < 2) {
            w.local_ip_label = make_label(QString::fromUtf8("Adresse IP locale: ") + local_ip, 16);
            add_spaced(column, w.local_ip_label, 8, 8);
        } else {
            // Several networks (a VPN, Hyper-V, VirtualBox, WSL or Docker adapters): the user
            // picks the one the phone is on.
            auto* local_row = new QHBoxLayout;
            local_row->setSpacing(12);
            local_row->addStretch();
            w.local_ip_label = make_label(QString::fromUtf8("Adresse IP locale:"), 16);
            w.local_ip_choice = new ThemedComboBox;
            w.local_ip_choice->setObjectName("local_ip_choice");
            w.local_ip_choice->setFixedHeight(32);
            w.local_ip_choice->setMinimumWidth(300);
            w.local_ip_choice->setFont(segoe_font(12));
            w.local_ip_choice->setCursor(Qt::PointingHandCursor);
            w.local_ip_choice->addItems(local_addresses.labels);
            w.local_ip_choice->setCurrentIndex(local_addresses.current);
            QObject::connect(w.local_ip_choice, &QComboBox::currentIndexChanged, w.local_ip_choice,
                             [cmd = commands.on_local_address_choice](int index) {
                                 if (cmd) cmd(index);
                             });
            local_row->addWidget(w.local_ip_label);
            local_row->addWidget(w.local_ip_choice);
            local_row->addStretch();
            add_spaced(column, local_row, 8, 8);
        }
        add_spaced(column, make_label(QString::fromUtf8("Adresse Publique (IP ou Domaine):"), 14, FontWeight::bold), 8,
                   5);

        auto* row = new QHBoxLayout;
        row->setContentsMargins(SECTION_SIDE, 0, SECTION_SIDE, 0);
        row->setSpacing(0);
        w.public_address_var = new QLineEdit;
        w.public_address_var->setObjectName("public_address_var");
        w.public_address_var->setFixedSize(450, 32);
        w.public_address_var->setFont(segoe_font(12));
        w.public_address_var->setPlaceholderText(QString::fromUtf8("Récupération automatique..."));
        // Typed or set by the program, every change goes to the handler.
        QObject::connect(w.public_address_var, &QLineEdit::textChanged, w.public_address_var,
                         [cmd = commands.on_public_address_change] {
                             if (cmd) cmd();
                         });
        w.refresh_ip_button =
            make_button(QString::fromUtf8("🔄 Rafraîchir l'IP"), ButtonKind::secondary, ButtonShape::refresh, 140, 11);
        row->addWidget(w.public_address_var);
        row->addSpacing(6 + 6);
        row->addWidget(w.refresh_ip_button);
        row->addStretch();
        add_spaced(column, row, 5, 5);

        add_spaced(
            column,
            make_label(QString::fromUtf8("Laissez vide pour utiliser l'IP locale"), 11, FontWeight::normal, "hint"), 0,
            8);

        w.url_var = new QLineEdit;
        w.url_var->setObjectName("url_var");
        w.url_var->setFixedSize(500, 32);
        w.url_var->setFont(segoe_font(12));
        w.url_var->setReadOnly(true);  // selectable and copyable, never edited
        add_spaced(column, w.url_var, 5, 5);
        add_spaced(sections, panel, 8, 8, {});
    }

    // 5. QR code.
    {
        QWidget* panel = make_panel();
        QVBoxLayout* column = panel_column(panel);
        column->setContentsMargins(0, 10, 0, 10);
        add_spaced(
            column,
            make_label(QString::fromUtf8("Scannez ce QR Code avec votre smartphone Android:"), 14, FontWeight::bold), 8,
            8);
        w.qr_image_label = new QLabel;
        w.qr_image_label->setObjectName("qr_image_label");
        w.qr_image_label->setFixedSize(QR_SIDE, QR_SIDE);
        w.qr_image_label->setAlignment(Qt::AlignCenter);
        // The picture follows the label's side when a short window makes it smaller.
        w.qr_image_label->setScaledContents(true);
        // For the text shown instead of a code while the server doesn't listen.
        w.qr_image_label->setFont(segoe_font(16, FontWeight::bold));
        add_spaced(column, w.qr_image_label, 6, 6);
        add_spaced(sections, panel, 10, 10, {});
    }

    // 6 and 7. The two folders.
    add_spaced(sections,
               folder_panel(QString::fromUtf8("Dossier de réception:"), reception_folder, w.folder_path_label,
                            w.reception_open_button, w.reception_change_button),
               8, 8, {});
    add_spaced(sections,
               folder_panel(QString::fromUtf8("Dossier d'envoi (PC vers Mobile):"), send_folder,
                            w.send_folder_path_label, w.send_open_button, w.send_change_button),
               8, 8, {});
    w.folder_path_label->setObjectName("folder_path_label");
    w.send_folder_path_label->setObjectName("send_folder_path_label");

    // The start at sign-in, under the folders it serves.
    {
        QWidget* panel = make_panel();
        QVBoxLayout* column = panel_column(panel);
        w.autostart_box = new QCheckBox(QString::fromUtf8("Lancer Plovarin à l'ouverture de session"));
        w.autostart_box->setObjectName("autostart_box");
        w.autostart_box->setFont(segoe_font(12, FontWeight::bold));
        w.autostart_box->setCursor(Qt::PointingHandCursor);
        add_spaced(column, w.autostart_box, 10, 10);
        add_spaced(sections, panel, 8, 8, {});
        // Only what the user does: the program setting the box from the system is no choice.
        QObject::connect(w.autostart_box, &QCheckBox::clicked, w.autostart_box,
                         [command = commands.on_autostart_toggled](bool on) {
                             if (command) command(on);
                         });
    }

    // 8. Log.
    {
        QWidget* panel = make_panel();
        QVBoxLayout* column = panel_column(panel);
        add_spaced(column, make_label(QString::fromUtf8("Journal des transferts:"), 14, FontWeight::bold), 6, 6);
        w.log_text = new QPlainTextEdit;
        w.log_text->setObjectName("log_text");
        w.log_text->setFixedHeight(150);
        w.log_text->setFont(segoe_font(11));
        auto* box = new QHBoxLayout;
        box->setContentsMargins(10, 0, 10, 0);
        box->addWidget(w.log_text);
        add_spaced(column, box, 8, 8);
        add_spaced(sections, panel, 8, 8, {});
    }
    sections->addStretch();
    scroll->setWidget(content);
    new QrFitter(scroll, w.qr_image_label);

    connect_command(w.header_open_button, commands.open_reception_folder);
    connect_command(w.header_settings_button, commands.select_folder);
    connect_command(w.help_button, commands.show_help_window);
    connect_command(w.refresh_ip_button, commands.fetch_public_ip);
    connect_command(w.reception_open_button, commands.open_reception_folder);
    connect_command(w.reception_change_button, commands.select_folder);
    connect_command(w.send_open_button, commands.open_send_folder);
    connect_command(w.send_change_button, commands.select_send_folder);
    return w;
}

}  // namespace plovarin
