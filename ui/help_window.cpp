#include "ui/help_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextOption>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

#include "ui/palette.h"
#include "ui/theme.h"

namespace plovarin {

// A const pointer at namespace scope would be private to this source file; the extern declaration
// in the included header is what lets other files link to it.
const char* const HELP_GUIDE_TEXT =
    "Comment utiliser Plovarin à distance\n"
    "\n"
    "Étape 1 : Noter l'IP locale\n"
    "─────────────────────────────\n"
    "Sur l'écran d'accueil de Plovarin, notez l'adresse IP locale affichée.\n"
    "Exemple : 192.168.1.25\n"
    "\n"
    "\n"
    "Étape 2 : Accéder à l'interface de votre Box\n"
    "─────────────────────────────────────────────\n"
    "Ouvrez votre navigateur web et connectez-vous à l'interface d'administration de votre Box.\n"
    "L'adresse est généralement : 192.168.1.1\n"
    "(Consultez la documentation de votre Box si cette adresse ne fonctionne pas)\n"
    "\n"
    "\n"
    "Étape 3 : Configurer le NAT/PAT\n"
    "─────────────────────────────────\n"
    "Dans l'interface de votre Box :\n"
    "• Allez dans la section \"NAT/PAT\" ou \"Redirection de port\"\n"
    "• Créez une nouvelle règle avec les paramètres suivants :\n"
    "  - Port externe : 5000\n"
    "  - Port interne : 5000\n"
    "  - IP interne : L'IP locale notée à l'étape 1 (ex: 192.168.1.25)\n"
    "  - Protocole : TCP\n"
    "• Enregistrez la règle\n"
    "\n"
    "\n"
    "Étape 4 : Utiliser Plovarin à distance\n"
    "────────────────────────────────────────\n"
    "• Dans Plovarin, cliquez sur le bouton \"🔄 Rafraîchir l'IP\" pour récupérer votre IP publique\n"
    "• Scannez le QR Code affiché avec votre smartphone Android\n"
    "• Assurez-vous d'être connecté en 4G ou 5G (pas sur le même Wi-Fi)\n"
    "• La page de transfert s'ouvrira et vous pourrez envoyer vos photos/vidéos\n"
    "\n"
    "\n"
    "Conseils\n"
    "────────\n"
    "• Vérifiez que le pare-feu Windows autorise les connexions sur le port 5000\n"
    "• Si vous redémarrez votre Box, votre IP publique peut changer\n"
    "• Utilisez le bouton \"🔄 Rafraîchir l'IP\" si nécessaire\n"
    "• Le QR Code se met à jour automatiquement avec votre IP publique\n"
    "\n"
    "\n"
    "Sécurité\n"
    "─────────\n"
    "• Plovarin utilise un token de sécurité unique pour protéger l'accès\n"
    "• Ne partagez jamais votre QR Code avec des personnes non autorisées\n"
    "• Le token change à chaque démarrage de l'application\n";

std::string help_guide_text(std::uint16_t listening_port) {
    std::string guide = HELP_GUIDE_TEXT;
    // On another port (5000 was taken by another program), the router and the firewall must
    // let that one through: the guide names the port the phone really reaches.
    if (listening_port == 0 || listening_port == GUIDE_PORT) return guide;
    const std::string from = std::to_string(GUIDE_PORT);
    const std::string to = std::to_string(listening_port);
    for (std::size_t at = 0; (at = guide.find(from, at)) != std::string::npos; at += to.size())
        guide.replace(at, from.size(), to);
    return guide;
}

QWidget* open_help_window(QWidget* parent, std::uint16_t listening_port) {
    auto* window = new QWidget(parent, Qt::Window);
    window->setObjectName("help_window");
    // Its own theme: the main window's stays on the main window's content.
    window->setStyleSheet(aero_theme_sheet());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QString::fromUtf8("Aide - Plovarin"));
    window->resize(700, 600);
    window->setMinimumSize(650, 550);

    auto* window_layout = new QVBoxLayout(window);
    window_layout->setContentsMargins(0, 0, 0, 0);
    auto* ground = new QWidget(window);
    ground->setObjectName("help_ground");
    window_layout->addWidget(ground);

    auto* column = new QVBoxLayout(ground);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(0);

    QWidget* title_panel = make_panel();
    auto* title_layout = new QVBoxLayout(title_panel);
    title_layout->setContentsMargins(0, 15, 0, 15);
    auto* title = new QLabel(QString::fromUtf8("📖 Guide d'utilisation - Accès à distance"));
    title->setFont(segoe_font(22, FontWeight::bold));
    title->setAlignment(Qt::AlignCenter);
    title_layout->addWidget(title);
    column->addWidget(title_panel);
    column->addSpacing(10);

    QWidget* content_panel = make_panel();
    auto* content_layout = new QVBoxLayout(content_panel);
    content_layout->setContentsMargins(15, 15, 15, 15);
    auto* text = new QPlainTextEdit;
    text->setObjectName("help_text");
    text->setFont(segoe_font(12));
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WordWrap);
    QTextCursor(text->document()).insertText(QString::fromStdString(help_guide_text(listening_port)));
    text->moveCursor(QTextCursor::Start);
    text->setReadOnly(true);  // still selectable and scrollable
    content_layout->addWidget(text);
    column->addWidget(content_panel, 1);
    column->addSpacing(15);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* close = make_button(QString::fromUtf8("Fermer"), ButtonKind::primary, ButtonShape::close, 120, 13);
    close->setObjectName("help_close_button");
    QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
    bottom->addWidget(close);
    column->addLayout(bottom);

    window->show();
    return window;
}

}  // namespace plovarin
