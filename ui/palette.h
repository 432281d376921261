#pragma once

#include <QFont>

namespace plovarin {

// The window's colours (glass style: dark ocean-blue ground, lighter panels, blue and aqua
// buttons). The help window and the status light use the same ones.
inline constexpr const char* AERO_OCEAN_DARK = "#223E6D";
inline constexpr const char* AERO_OCEAN_MEDIUM = "#2E5C8A";
inline constexpr const char* AERO_GLASS_DARK = "#3A5F8F";
inline constexpr const char* AERO_GLASS_MEDIUM = "#4A6FA5";
inline constexpr const char* AERO_BUTTON_BLUE = "#3498DB";
inline constexpr const char* AERO_BUTTON_AQUA = "#48C9B0";
inline constexpr const char* AERO_BUTTON_HOVER = "#5DADE2";
inline constexpr const char* AERO_BORDER_BRIGHT = "#87CEEB";
inline constexpr const char* LED_GREEN_GLOW = "#00FF88";
inline constexpr const char* LED_ORANGE_GLOW = "#FFB347";

inline constexpr const char* TEXT_LABEL = "#E0E0E0";
inline constexpr const char* TEXT_TITLE = "#E8F4F8";
inline constexpr const char* TEXT_WHITE = "#FFFFFF";
inline constexpr const char* TEXT_FIELD = "#1B4F72";
inline constexpr const char* TEXT_HINT = "#A0C4E8";
inline constexpr const char* LED_UNLIT = "#666666";
inline constexpr const char* LED_STOPPED = "#808080";

enum class FontWeight { normal, bold };

// "Segoe UI" at `size` pixels. Where it is missing (Linux), a sans-serif font that has the
// Latin accents takes its place, and the colour-emoji font supplies the emoji. Sizes are pixels,
// not points: the fallback fonts are wider, and point sizes would overflow fixed-width buttons.
QFont segoe_font(int size = 12, FontWeight weight = FontWeight::normal);

}  // namespace plovarin
