#pragma once

#include <QImage>

#include "share/qr_symbol.h"

namespace plovarin {

// The symbol as a picture: 10 × 10 pixels a module, a 4-module white quiet zone, black on white.
QImage qr_symbol_image(const QrSymbol& symbol);

// What the window shows: the symbol on a white canvas 20 pixels larger on each side, the
// whole scaled (smoothly) to 340 × 340.
QImage qr_display_image(const QImage& symbol_image);

}  // namespace plovarin
