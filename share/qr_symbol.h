#pragma once

#include <cstddef>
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

// The most bytes a code holds: version 40 at level L, in byte mode.
inline constexpr std::size_t QR_MAX_BYTES = 2953;

// No version holds the text at the lowest correction level. Its message is the user's (French)
// reason, with the text's size and the limit.
class QrTooLong : public std::length_error {
public:
    explicit QrTooLong(std::size_t bytes);
    std::size_t bytes;
};

// Encodes `text` as bytes, at level L exactly, in the smallest version that holds it.
// Throws QrTooLong.
QrSymbol encode_qr(std::string_view text);

}  // namespace plovarin
