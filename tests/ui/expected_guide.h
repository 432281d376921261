/*
 * Keeps the help window's full text as the tests expect it and adapts it to the port in use. The
 * literal is written for port 5000, and expected_guide() copies it and swaps the number in three
 * lines, so a test can compare the window with a single string whatever port the server got. Both
 * are inline, so several test files can include the header without clashing definitions.
 */
#pragma once

#include <cstdint>
#include <string>

namespace plovarin::test {

// The help window's guide, byte for byte, as it reads while Plovarin listens on port 5000.
inline constexpr char EXPECTED_GUIDE[] = R"GUIDE(Comment utiliser Plovarin à distance

Étape 1 : Noter l'IP locale
─────────────────────────────
Sur l'écran d'accueil de Plovarin, notez l'adresse IP locale affichée.
Exemple : 192.168.1.25


Étape 2 : Accéder à l'interface de votre Box
─────────────────────────────────────────────
Ouvrez votre navigateur web et connectez-vous à l'interface d'administration de votre Box.
L'adresse est généralement : 192.168.1.1
(Consultez la documentation de votre Box si cette adresse ne fonctionne pas)


Étape 3 : Configurer le NAT/PAT
─────────────────────────────────
Dans l'interface de votre Box :
• Allez dans la section "NAT/PAT" ou "Redirection de port"
• Créez une nouvelle règle avec les paramètres suivants :
  - Port externe : 5000
  - Port interne : 5000
  - IP interne : L'IP locale notée à l'étape 1 (ex: 192.168.1.25)
  - Protocole : TCP
• Enregistrez la règle


Étape 4 : Utiliser Plovarin à distance
────────────────────────────────────────
• Dans Plovarin, cliquez sur le bouton "🔄 Rafraîchir l'IP" pour récupérer votre IP publique
• Scannez le QR Code affiché avec votre smartphone Android
• Assurez-vous d'être connecté en 4G ou 5G (pas sur le même Wi-Fi)
• La page de transfert s'ouvrira et vous pourrez envoyer vos photos/vidéos


Conseils
────────
• Vérifiez que le pare-feu Windows autorise les connexions sur le port 5000
• Si vous redémarrez votre Box, votre IP publique peut changer
• Utilisez le bouton "🔄 Rafraîchir l'IP" si nécessaire
• Le QR Code se met à jour automatiquement avec votre IP publique


Sécurité
─────────
• Plovarin utilise un token de sécurité unique pour protéger l'accès
• Ne partagez jamais votre QR Code avec des personnes non autorisées
• Le token change à chaque démarrage de l'application
)GUIDE";

// The guide as it must read while Plovarin listens on `port`: on another port than 5000, the
// router rule and the firewall tip name that port instead.
inline std::string expected_guide(std::uint16_t port) {
    std::string guide = EXPECTED_GUIDE;
    if (port == 5000) return guide;
    const std::string p = std::to_string(port);
    // Each entry is the text right before a port number. Searching for it with "5000\n" added
    // matches only where the number ends the line.
    for (const std::string line : {"  - Port externe : ", "  - Port interne : ",
                                   "• Vérifiez que le pare-feu Windows autorise les connexions sur le port "}) {
        const std::size_t at = guide.find(line + "5000\n");
        // Skips the label and replaces just the four digits, so the line break stays: for 5002,
        // "Port externe : 5000" becomes "Port externe : 5002". The new number may be shorter or
        // longer than four digits.
        if (at != std::string::npos) guide.replace(at + line.size(), 4, p);
    }
    return guide;
}

}  // namespace plovarin::test
