#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QPixmap>
#include <QPointer>

#include "app/gui_dispatch.h"
#include "core/local_ip.h"
#include "core/shared_state.h"
#include "share/public_ip.h"
#include "ui/main_window.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace plovarin {

// The share link and its QR code: the local address (the default, then the user's pick), the
// public address typed or looked up, the port, and the window's fields that show them. Read and
// written on the GUI thread only; the lookups reach it through the dispatcher.
class ShareLink {
public:
    using Log = std::function<void(const std::string&)>;

    // `port` is the first choice, until server_listens() says otherwise; `state` tells whether
    // the server listens.
    ShareLink(QWidget* window, std::string token, const LocalAddressChoice& addresses, std::uint16_t port,
              const SharedState& state, std::shared_ptr<GuiDispatch> dispatch, PublicIpService public_ip_service,
              Log log);

    // The drop-down's lines and the current one, for the window being built.
    LocalAddressList address_list() const;
    // The window's fields, once it is built.
    void attach(const MainWindowWidgets& widgets);

    // The server listens on `port`.
    void server_listens(std::uint16_t port) { port_ = port; }
    // The server doesn't listen, for a reason the window can say plainly (empty: none): in the
    // link's place, and the same broken into lines in the code's.
    void server_down(std::string reason, std::string reason_label);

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
    // The user picked local_addresses()[index] in the drop-down.
    void on_local_address_choice(int index);

    const std::string& local_ip() const { return local_ip_; }
    const std::vector<InterfaceAddress>& local_addresses() const { return local_addresses_; }
    const std::string& public_address() const { return public_address_; }
    std::uint16_t port() const { return port_; }

    QLineEdit* public_address_field() const { return public_address_var_; }
    QLineEdit* url_field() const { return url_var_; }
    QLabel* qr_label() const { return qr_image_label_; }
    QComboBox* address_choice() const { return local_ip_choice_; }  // null with a single address

private:
    QPointer<QWidget> window_;  // null once the main window is gone
    std::string token_;
    std::string local_ip_;
    // The addresses the user may pick from in the window (the drop-down shows when there are two
    // or more); the pick holds for the session and is never saved.
    std::vector<InterfaceAddress> local_addresses_;
    std::string public_address_;
    std::uint16_t port_;
    const SharedState& state_;
    std::shared_ptr<GuiDispatch> dispatch_;
    PublicIpService public_ip_service_;
    Log log_;
    std::string no_server_reason_;
    std::string no_server_reason_label_;

    QComboBox* local_ip_choice_ = nullptr;
    QLineEdit* public_address_var_ = nullptr;
    QLineEdit* url_var_ = nullptr;
    QLabel* qr_image_label_ = nullptr;
    QPixmap qr_image_;  // the picture qr_image_label_ shows
};

}  // namespace plovarin
