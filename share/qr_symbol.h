#pragma once

#include <stdexcept>
#include <string_view>
#include <vector>

namespace plovarin {

// A QR symbol: `size` × `size` modules, row by row, true for dark.
struct QrSymbol {
    int version = 0;
    int size = 0;
    std::vector<bool> dark;

    bool module(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// No version holds the text at the lowest correction level.
class QrTooLong : public std::length_error {
public:
    using std::length_error::length_error;
};

// Encodes `text` as bytes, at level L exactly, in the smallest version that holds it.
// Throws QrTooLong.
QrSymbol encode_qr(std::string_view text);

}  // namespace plovarin
