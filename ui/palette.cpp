/*
 * Builds fonts at a fixed pixel size from an ordered list of fallback families.
 */
#include "ui/palette.h"

#include <QStringList>

namespace plovarin {

QFont segoe_font(int size, FontWeight weight) {
    QFont font;
    font.setFamilies(
        QStringList{"Segoe UI", "Segoe UI Emoji", "DejaVu Sans", "Noto Sans", "Liberation Sans", "Noto Color Emoji"});
    font.setStyleHint(QFont::SansSerif);
    // Pixels, unlike points, ignore the font DPI; size must be positive.
    font.setPixelSize(size);
    font.setWeight(weight == FontWeight::bold ? QFont::Bold : QFont::Normal);
    return font;
}

}  // namespace plovarin
