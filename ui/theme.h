#pragma once

#include <QString>

class QPushButton;
class QWidget;

namespace plovarin {

enum class ButtonKind { primary, secondary };

// Button sizes that come with their own corner radius. Every button of the program is one of
// these, so the style sheet knows every radius it has to draw.
enum class ButtonShape {
    header,   // the three header buttons
    refresh,  // "Rafraîchir l'IP" beside the address entry
    folder,   // the two buttons under each folder
    close,    // "Fermer" of the help window
};

// The one theme of the program: window grounds, panels, both button kinds with their hover
// colour, white fields, label colours, the scroll bar and the status light's colours. Set on the
// main window; the help windows are its children and inherit it.
QString aero_theme_sheet();

// A button of `kind` and `shape`, `width` pixels wide, bold text of `font_size` pixels.
QPushButton* make_button(const QString& text, ButtonKind kind, ButtonShape shape, int width, int font_size,
                         QWidget* parent = nullptr);

// A rounded panel of the glass colour.
QWidget* make_panel(QWidget* parent = nullptr);

// Height and radius asked for a shape, and the radius really drawn.
int button_height(ButtonShape shape);
int button_radius(ButtonShape shape);
int drawn_radius(int radius, int height);

}  // namespace plovarin
