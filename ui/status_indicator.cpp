/*
 * Reduces a status snapshot to one state, then turns that state into a colour, a French sentence
 * and a property value. show_status takes the finished state and colours the label through the
 * style sheet, while the tray uses the colour and the sentence directly. Nothing is stored here
 * between calls: the light's own property remembers the last state shown.
 */
#include "ui/status_indicator.h"

#include <QLabel>
#include <QStyle>

#include "core/visible_text.h"
#include "ui/palette.h"

namespace plovarin {

StatusState status_state(const StatusSnapshot& status, double now_seconds) {
    if (!status.server_running) return StatusState::stopped;
    if (status.transfer_in_progress) return StatusState::transfer;
    // Both times must come from the same clock. A ping at 100.0 counts as connected at 104.9 but
    // not at 105.0, and a time of zero or less counts as no ping at all.
    if (status.last_ping_time > 0.0 && now_seconds - status.last_ping_time < HEARTBEAT_WINDOW_SECONDS)
        return StatusState::connected;
    return StatusState::waiting;
}

const char* status_colour(StatusState state) {
    switch (state) {
        case StatusState::stopped:
            return LED_STOPPED;
        case StatusState::transfer:
            return AERO_BUTTON_BLUE;
        case StatusState::connected:
            return LED_GREEN_GLOW;
        case StatusState::waiting:
            break;
    }
    return LED_ORANGE_GLOW;
}

// The sentences are UTF-8 with accents, so callers convert them with fromUtf8.
const char* status_message(StatusState state) {
    switch (state) {
        case StatusState::stopped:
            return "Statut: Serveur arrêté";
        case StatusState::transfer:
            return "Statut: Transfert en cours";
        case StatusState::connected:
            return "Statut: Téléphone connecté";
        case StatusState::waiting:
            break;
    }
    return "Statut: En attente du téléphone";
}

namespace {

// These names must equal the state values in the #status_led selectors of aero_theme_sheet; an
// unmatched name leaves the light in its unlit colour.
const char* state_name(StatusState state) {
    switch (state) {
        case StatusState::stopped:
            return "stopped";
        case StatusState::transfer:
            return "transfer";
        case StatusState::connected:
            return "connected";
        case StatusState::waiting:
            break;
    }
    return "waiting";
}

}  // namespace

void show_status(QLabel* led, QLabel* text, StatusState state) {
    // The light's colours live in the theme, keyed by this property; a new value only takes
    // effect once the style looks at the widget again.
    const char* name = state_name(state);
    // A property not set yet matches no name, so the first call restyles the light; later calls
    // with the same state skip that work.
    if (led->property("state").toString() != QLatin1String(name)) {
        led->setProperty("state", name);
        led->style()->unpolish(led);
        led->style()->polish(led);
    }
    text->setText(QString::fromUtf8(status_message(state)));
    text->setFont(segoe_font(14, FontWeight::bold));
}

QString seen_phones_tooltip(const std::vector<std::string>& phones) {
    if (phones.empty()) return QString::fromUtf8("Aucun téléphone vu dans la dernière minute");
    // The line break goes before each phone, so two phones give three lines and no empty one at
    // the end.
    QString text = QString::fromUtf8(phones.size() == 1 ? "Téléphone vu dans la dernière minute :"
                                                        : "Téléphones vus dans la dernière minute :");
    // One phone a line: what it sent never starts a line of its own.
    for (const std::string& p : phones) text += QLatin1Char('\n') + QString::fromStdString(visible_text(p));
    return text;
}

}  // namespace plovarin
