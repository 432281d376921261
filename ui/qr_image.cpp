/*
 * Turns a QR symbol into pictures in two stages: qr_symbol_image paints the dark modules at full
 * size, and qr_display_image takes such a picture, adds a white border and scales it for the
 * window.
 */
#include "ui/qr_image.h"

#include <QPainter>

namespace plovarin {

namespace {

constexpr int MODULE_PX = 10;
constexpr int QUIET_MODULES = 4;
constexpr int CANVAS_BORDER = 20;
constexpr int SHOWN_SIDE = 340;

}  // namespace

QImage qr_symbol_image(const QrSymbol& symbol) {
    // The quiet zone counts on both sides: 21 modules give (21 + 8) * 10 = 290 pixels.
    const int side = (symbol.size + 2 * QUIET_MODULES) * MODULE_PX;
    QImage image(side, side, QImage::Format_RGB888);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < symbol.size; ++y)
        for (int x = 0; x < symbol.size; ++x)
            if (symbol.module(x, y))
                painter.fillRect((x + QUIET_MODULES) * MODULE_PX, (y + QUIET_MODULES) * MODULE_PX, MODULE_PX, MODULE_PX,
                                 Qt::black);
    return image;
}

QImage qr_display_image(const QImage& symbol_image) {
    const QImage rgb = symbol_image.convertToFormat(QImage::Format_RGB888);
    QImage canvas(rgb.width() + 2 * CANVAS_BORDER, rgb.height() + 2 * CANVAS_BORDER, QImage::Format_RGB888);
    canvas.fill(Qt::white);
    {
        // The inner block ends the painter before the canvas is read for scaling.
        QPainter painter(&canvas);
        painter.drawImage(CANVAS_BORDER, CANVAS_BORDER, rgb);
    }
    return canvas.scaled(SHOWN_SIDE, SHOWN_SIDE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace plovarin
