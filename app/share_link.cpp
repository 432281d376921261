#include "app/share_link.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <iostream>
#include <thread>

#include "core/visible_text.h"
#include "share/qr_symbol.h"
#include "share/share_url.h"
#include "ui/qr_image.h"

namespace plovarin {

namespace {

// Shown in the address entry while a lookup runs; never taken as an address.
constexpr const char* FETCHING_SENTINEL = "Récupération en cours...";
// In place of the code and the share link while the server doesn't listen.
constexpr const char* NO_SERVER_TEXT = "Serveur non démarré";

// One line of the address drop-down: "192.168.1.25 — Wi-Fi".
std::string address_label(const InterfaceAddress& entry) {
    if (entry.type == InterfaceType::loopback) return entry.address + " — cet ordinateur seulement";
    std::string label = entry.name.empty() ? entry.address : entry.address + " — " + entry.name;
    if (is_virtual_interface(entry)) label += " (VPN ou carte virtuelle)";
    return label;
}

}  // namespace

ShareLink::ShareLink(QWidget* window, std::string token, const LocalAddressChoice& addresses, std::uint16_t port,
                     const SharedState& state, std::shared_ptr<GuiDispatch> dispatch, PublicIpService public_ip_service,
                     Log log)
    : window_(window),
      token_(std::move(token)),
      local_ip_(addresses.address),
      local_addresses_(addresses.offered),
      port_(port),
      state_(state),
      dispatch_(std::move(dispatch)),
      public_ip_service_(std::move(public_ip_service)),
      log_(std::move(log)) {}

LocalAddressList ShareLink::address_list() const {
    LocalAddressList choices;
    for (std::size_t i = 0; i < local_addresses_.size(); ++i) {
        choices.labels.push_back(QString::fromStdString(visible_text(address_label(local_addresses_[i]))));
        if (local_addresses_[i].address == local_ip_) choices.current = static_cast<int>(i);
    }
    return choices;
}

void ShareLink::attach(const MainWindowWidgets& widgets) {
    local_ip_choice_ = widgets.local_ip_choice;
    public_address_var_ = widgets.public_address_var;
    url_var_ = widgets.url_var;
    qr_image_label_ = widgets.qr_image_label;
}

void ShareLink::server_down(std::string reason, std::string reason_label) {
    no_server_reason_ = std::move(reason);
    no_server_reason_label_ = std::move(reason_label);
}

std::pair<QImage, std::string> ShareLink::generate_qr_code() const {
    std::string url = share_url(public_address_, local_ip_, port_, token_);
    return {qr_symbol_image(encode_qr(url)), std::move(url)};
}

bool ShareLink::update_qr_code() {
    // A code that leads nowhere would send the user to a phone error: the space says why
    // there is none instead.
    if (!state_.snapshot().server_running) {
        const std::string none =
            no_server_reason_.empty() ? NO_SERVER_TEXT : std::string(NO_SERVER_TEXT) + " : " + no_server_reason_;
        url_var_->clear();
        url_var_->setPlaceholderText(QString::fromStdString(none));
        qr_image_ = QPixmap();
        qr_image_label_->setPixmap(qr_image_);
        // The reason on lines of its own: the code's square is too narrow for one long line.
        qr_image_label_->setText(QString::fromStdString(
            no_server_reason_.empty() ? NO_SERVER_TEXT
                                      : std::string(NO_SERVER_TEXT) + "\n\n" + no_server_reason_label_));
        return false;
    }
    try {
        auto [image, url] = generate_qr_code();
        url_var_->setText(QString::fromStdString(url));
        qr_image_ = QPixmap::fromImage(qr_display_image(image));
        qr_image_label_->setPixmap(qr_image_);
        return true;
    } catch (const std::exception& e) {
        // A windowed program has no terminal on Windows: the log is where the user looks.
        const std::string line = std::string("QR Code non mis à jour : ") + e.what();
        std::cerr << line << std::endl;
        log_(line);
        return false;
    }
}

void ShareLink::fetch_public_ip() {
    // The thread reaches the window only through the dispatcher, which drops its tasks once
    // the application is gone; it never keeps the process alive.
    std::thread([this, dispatch = dispatch_, service = public_ip_service_] {
        auto set_field = [this, dispatch](std::string text) {
            dispatch->post([this, text = std::move(text)] {
                if (!window_.isNull()) public_address_var_->setText(QString::fromStdString(text));
            });
        };
        set_field(FETCHING_SENTINEL);
        const PublicIpAnswer answer = get_public_ip(service);
        if (answer.error) {
            dispatch->post(
                [this, error = *answer.error] { log_("Erreur lors de la récupération de l'IP publique: " + error); });
        }
        const std::string ip = answer.address.value_or("");
        set_field(ip);
        dispatch->post([this, ip] {
            log_(ip.empty() ? std::string("Impossible de récupérer l'IP publique") : "IP publique récupérée: " + ip);
        });
    }).detach();
}

void ShareLink::on_public_address_change() {
    const std::string text = public_address_var_->text().toStdString();
    if (text == FETCHING_SENTINEL) return;
    public_address_ = text;
    // A code that could not be made leaves the picture, the URL and the log as they were.
    if (!update_qr_code()) return;
    if (!trim_whitespace(public_address_).empty()) {
        log_("QR Code mis à jour avec l'adresse publique: " + public_address_);
    } else {
        log_("QR Code mis à jour avec l'IP locale");
    }
}

void ShareLink::on_local_address_choice(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= local_addresses_.size()) return;
    const InterfaceAddress& picked = local_addresses_[static_cast<std::size_t>(index)];
    local_ip_ = picked.address;
    const std::string what = picked.name.empty() ? picked.address : picked.address + " (« " + picked.name + " »)";
    // A public address in the entry still leads the link: the pick waits behind it.
    if (update_qr_code() && trim_whitespace(public_address_).empty()) {
        log_("QR Code mis à jour avec l'IP locale: " + what);
    } else {
        log_("Adresse IP locale choisie: " + what);
    }
}

}  // namespace plovarin
