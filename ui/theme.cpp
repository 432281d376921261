/*
 * Builds the program's style sheet and the widgets its rules select. The two halves meet through
 * dynamic properties: make_button sets "kind" and "shape", make_panel sets "panel", and the
 * sheet's selectors look for those exact values, so a change on one side needs the same change on
 * the other. One table of shapes supplies both the fixed height of a button and the radius rule
 * written for it, which keeps corners and height in step.
 */
#include "ui/theme.h"

#include <algorithm>
#include <array>

#include <QFrame>
#include <QPushButton>

#include "ui/palette.h"

namespace plovarin {

namespace {

// The name is the value of the button's "shape" property, and the radius is the one asked for,
// which may exceed half the height.
struct ShapeInfo {
    ButtonShape shape;
    const char* name;
    int height;
    int radius;
};

constexpr std::array<ShapeInfo, 4> SHAPES{{
    {ButtonShape::header, "header", 40, 25},
    {ButtonShape::refresh, "refresh", 32, 20},
    {ButtonShape::folder, "folder", 38, 25},
    {ButtonShape::close, "close", 35, 20},
}};

// Every ButtonShape needs a row in SHAPES, because the search result is dereferenced without a
// check for end().
const ShapeInfo& info(ButtonShape shape) {
    return *std::find_if(SHAPES.begin(), SHAPES.end(), [shape](const ShapeInfo& s) { return s.shape == shape; });
}

QString c(const char* colour) { return QString::fromLatin1(colour); }

}  // namespace

int button_height(ButtonShape shape) { return info(shape).height; }
int button_radius(ButtonShape shape) { return info(shape).radius; }

// Qt's style sheets ignore a border-radius larger than half the widget's height and draw square
// corners instead, so a 40-pixel button asked to have 25-pixel corners gets 20: as round as its
// height allows, which is what the larger radius meant.
int drawn_radius(int radius, int height) { return std::min(radius, height / 2); }

QString aero_theme_sheet() {
    // The first arg() call fills %1 to %9 in one pass, and the second gives its eight colours to
    // the lowest numbers left, %10 to %17. The order of the arguments therefore decides which
    // colour lands where: LED_GREEN_GLOW, first in the second call, becomes %10. A new colour is
    // simplest to add as %18 at the end of the second call.
    QString sheet = QString(R"(
QWidget#main_window, QWidget#help_window, QWidget#help_ground, QScrollArea, QWidget#scroll_content {
    background-color: %1; border: none;
}
QFrame[panel="true"] { background-color: %2; border-radius: 15px; }
QLabel { background: transparent; color: %3; }
QLabel[role="title"] { color: %4; }
QLabel[role="hint"] { color: %5; }
QLabel[role="link"] { color: %6; }
QLabel#status_led { color: %7; }
QLabel#status_led[state="stopped"] { color: %8; }
QLabel#status_led[state="transfer"] { color: %9; }
QLabel#status_led[state="connected"] { color: %10; }
QLabel#status_led[state="waiting"] { color: %11; }
QPushButton { border: none; color: %12; }
QPushButton[kind="primary"] { background-color: %9; }
QPushButton[kind="secondary"] { background-color: %13; }
QPushButton[kind]:hover { background-color: %14; }
QLineEdit, QPlainTextEdit {
    background-color: %12; border: 2px solid %6; border-radius: 8px; color: %15; padding: 0 6px;
}
QScrollBar:vertical { background: %1; width: 14px; margin: 0; }
QScrollBar::handle:vertical { background: %16; border-radius: 7px; min-height: 40px; }
QScrollBar::handle:vertical:hover { background: %17; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)")
                        .arg(c(AERO_OCEAN_DARK), c(AERO_GLASS_DARK), c(TEXT_LABEL), c(TEXT_TITLE), c(TEXT_HINT),
                             c(AERO_BORDER_BRIGHT), c(LED_UNLIT), c(LED_STOPPED), c(AERO_BUTTON_BLUE))
                        .arg(c(LED_GREEN_GLOW), c(LED_ORANGE_GLOW), c(TEXT_WHITE), c(AERO_BUTTON_AQUA),
                             c(AERO_BUTTON_HOVER), c(TEXT_FIELD), c(AERO_OCEAN_MEDIUM), c(AERO_GLASS_MEDIUM));
    // The local-address drop-down looks like the entries (its arrow is drawn by the window), its
    // list like a menu of the buttons.
    sheet += QString(R"(
QComboBox {
    background-color: %1; border: 2px solid %2; border-radius: 8px; color: %3; padding: 0 6px;
}
QComboBox::drop-down { border: none; width: 24px; }
QComboBox QAbstractItemView {
    background-color: %1; color: %3; border: 2px solid %2; selection-background-color: %4; selection-color: %1;
}
)")
                 .arg(c(TEXT_WHITE), c(AERO_BORDER_BRIGHT), c(TEXT_FIELD), c(AERO_BUTTON_BLUE));
    // The check box: label text, its square a white field that fills with the primary blue.
    sheet += QString(R"(
QCheckBox { background: transparent; color: %1; spacing: 10px; }
QCheckBox::indicator { width: 18px; height: 18px; border: 2px solid %2; border-radius: 5px; background-color: %3; }
QCheckBox::indicator:hover { border-color: %4; }
QCheckBox::indicator:checked { background-color: %5; }
)")
                 .arg(c(TEXT_LABEL), c(AERO_BORDER_BRIGHT), c(TEXT_WHITE), c(AERO_BUTTON_HOVER), c(AERO_BUTTON_BLUE));
    // Writes one radius rule a shape, already limited to what Qt will draw: "refresh" asks for 20
    // at a height of 32 and gets 16, "close" asks for 20 at 35 and gets 17, as the halving drops
    // the remainder.
    for (const ShapeInfo& s : SHAPES) {
        sheet += QString("QPushButton[shape=\"%1\"] { border-radius: %2px; }\n")
                     .arg(QString::fromLatin1(s.name))
                     .arg(drawn_radius(s.radius, s.height));
    }
    return sheet;
}

QPushButton* make_button(const QString& text, ButtonKind kind, ButtonShape shape, int width, int font_size,
                         QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Both properties are set before the button is first shown. Changing one later would need the
    // unpolish and polish that show_status does for the light.
    button->setProperty("kind", kind == ButtonKind::primary ? "primary" : "secondary");
    button->setProperty("shape", QString::fromLatin1(info(shape).name));
    // The height is fixed to the table's value because the radius rule was worked out from it; a
    // lower button could lose its round corners.
    button->setFixedSize(width, info(shape).height);
    button->setFont(segoe_font(font_size, FontWeight::bold));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Has to be a QFrame, though callers only see a QWidget: the sheet selects QFrame[panel="true"],
// and the boolean property compares as the text "true".
QWidget* make_panel(QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setProperty("panel", true);
    return panel;
}

}  // namespace plovarin
