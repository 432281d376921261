#include "share/qr_symbol.h"

#include <cstdint>
#include <string>

#include <qrcodegen.hpp>

namespace plovarin {

QrTooLong::QrTooLong(std::size_t size)
    : std::length_error("l'adresse est trop longue pour un QR code (" + std::to_string(size) + " octets, au plus " +
                        std::to_string(QR_MAX_BYTES) + ")"),
      bytes(size) {}

QrSymbol encode_qr(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Byte mode and no boosting: encodeText would pick other modes and raise the level when
    // the version has room, and the symbol must stay at level L.
    try {
        const QrCode code = QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::LOW, QrCode::MIN_VERSION,
                                                   QrCode::MAX_VERSION, -1, false);
        QrSymbol symbol;
        symbol.version = code.getVersion();
        symbol.size = code.getSize();
        symbol.dark.resize(static_cast<std::size_t>(symbol.size) * symbol.size);
        for (int y = 0; y < symbol.size; ++y)
            for (int x = 0; x < symbol.size; ++x)
                symbol.dark[static_cast<std::size_t>(y) * symbol.size + x] = code.getModule(x, y);
        return symbol;
    } catch (const qrcodegen::data_too_long&) {
        // The library's own message is English and counts bits.
        throw QrTooLong(bytes.size());
    }
}

}  // namespace plovarin
