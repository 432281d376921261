#include "app/preview.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace plovarin {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// What every preview holds besides its pictures: libjpeg's tables and row buffers, the handler,
// the JPEG written out.
constexpr std::uint64_t MAKER_OVERHEAD = 2 * MIB;

// Qt's own bound on one decoded picture (128 MB by default): the budget's, so a picture that
// fits the budget decodes, and one whose size only its decoding tells can't go beyond it.
void limit_decoding() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(static_cast<int>(PREVIEW_MEMORY_BUDGET / MIB)); });
}

// The size a picture of `full` is decoded to for a preview of longest edge `edge`: what
// encode_preview asks the reader for.
QSize preview_size(QSize full, int edge) {
    const int longest = std::max(full.width(), full.height());
    if (longest <= edge) return full;
    const double f = double(edge) / longest;
    return QSize(std::max(1, int(full.width() * f + 0.5)), std::max(1, int(full.height() * f + 0.5)));
}

// What a JPEG's header says about its decoding.
struct JpegFrame {
    std::uint64_t width = 0, height = 0;
    int components = 0;
    std::array<int, 4> h{}, v{};  // each component's sampling factors
    bool multi_scan = false;      // progressive, or its components in scans of their own
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The frame header (SOFn) and the first scan's (SOS) of the JPEG read from `in`; nothing when
// it is no JPEG, or one whose header can't be made sense of.
std::optional<JpegFrame> read_jpeg_frame(QIODevice& in) {
    auto byte = [&in]() -> int {
        char c;
        return in.getChar(&c) ? static_cast<unsigned char>(c) : -1;
    };
    auto word = [&]() -> int {
        const int hi = byte(), lo = byte();
        return hi < 0 || lo < 0 ? -1 : hi << 8 | lo;
    };
    if (byte() != 0xFF || byte() != 0xD8) return std::nullopt;
    std::optional<JpegFrame> frame;
    // Segments are at most 64 KiB each; a few hundred of them is already no camera's file.
    for (int segments = 0; segments < 1000; ++segments) {
        int c = byte();
        if (c != 0xFF) return std::nullopt;
        while (c == 0xFF) c = byte();  // fill bytes
        if (c < 0) return std::nullopt;
        const int marker = c;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length of their own
        if (marker == 0xD9) return std::nullopt;                             // the end, before any scan
        const int length = word();
        if (length < 2) return std::nullopt;
        const qint64 next = in.pos() + length - 2;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            JpegFrame f;
            byte();  // sample precision
            f.height = static_cast<std::uint64_t>(std::max(0, word()));
            f.width = static_cast<std::uint64_t>(std::max(0, word()));
            f.components = byte();
            if (f.components < 1 || f.components > 4 || f.width == 0 || f.height == 0) return std::nullopt;
            for (int i = 0; i < f.components; ++i) {
                byte();  // component id
                const int hv = byte();
                byte();  // quantisation table
                if (hv < 0) return std::nullopt;
                f.h[i] = std::clamp(hv >> 4, 1, 4);
                f.v[i] = std::clamp(hv & 15, 1, 4);
            }
            // SOF2, 6, 10, 14: progressive.
            f.multi_scan = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            frame = f;
        } else if (marker == 0xDA) {
            if (!frame) return std::nullopt;
            const int in_scan = byte();
            if (in_scan < 1) return std::nullopt;
            if (in_scan < frame->components) frame->multi_scan = true;
            return frame;
        }
        if (!in.seek(next)) return std::nullopt;
    }
    return std::nullopt;
}

// The scale (n/8) at which Qt's JPEG reader has libjpeg decode a picture of `full` asked at
// `scaled`: the smallest that is not smaller than asked.
int jpeg_scale_eighths(QSize full, QSize scaled) {
    if (scaled == full || scaled.isEmpty()) return 8;
    const double f = std::min(double(full.width()) / scaled.width(), double(full.height()) / scaled.height());
    return std::clamp(int(std::ceil(8 / f)), 1, 8);
}

std::uint64_t jpeg_cost(const JpegFrame& f, int edge) {
    const QSize full(int(f.width), int(f.height));
    const QSize wanted = preview_size(full, edge);
    // The reader may be asked for the picture turned a quarter (EXIF orientation): whichever
    // way asks for more.
    const int eighths = std::max(jpeg_scale_eighths(full, wanted), jpeg_scale_eighths(full, wanted.transposed()));
    const std::uint64_t out_w = ceil_div(f.width * eighths, 8), out_h = ceil_div(f.height * eighths, 8);
    std::uint64_t bytes = MAKER_OVERHEAD + out_w * out_h * (f.components == 1 ? 1 : 4);
    if (wanted != full) bytes += std::uint64_t(wanted.width()) * std::uint64_t(wanted.height()) * 4;
    if (f.multi_scan) {
        const int hmax = *std::max_element(f.h.begin(), f.h.begin() + f.components);
        const int vmax = *std::max_element(f.v.begin(), f.v.begin() + f.components);
        for (int i = 0; i < f.components; ++i) {
            // libjpeg's whole-image buffer: each component's 8 × 8 blocks, rounded up to whole
            // MCUs, 64 coefficients of 2 bytes each.
            const std::uint64_t wb = ceil_div(ceil_div(f.width * f.h[i], hmax), 8);
            const std::uint64_t hb = ceil_div(ceil_div(f.height * f.v[i], vmax), 8);
            bytes += ceil_div(wb, f.h[i]) * f.h[i] * ceil_div(hb, f.v[i]) * f.v[i] * 128;
        }
    }
    return bytes;
}

// What the reader of the open file `fd` made of it.
struct Encoded {
    std::string jpeg;
    bool within_edge = false;  // the picture was not scaled down
    bool was_jpeg = false;     // the file is a JPEG
};

std::optional<Encoded> encode_preview(int fd, int edge, int quality) {
    // The descriptor the caller opened and checked, never the file's name again: the name may
    // stand for something else by now.
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0)) return std::nullopt;
    limit_decoding();
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    Encoded out;
    out.was_jpeg = reader.format() == "jpeg";
    const QSize full = reader.size();
    out.within_edge = full.isValid() && std::max(full.width(), full.height()) <= edge;
    if (full.isValid() && !full.isEmpty()) {
        const int longest = std::max(full.width(), full.height());
        if (longest > edge) {
            // Asked before read(): libjpeg then decodes at 1/2 to 1/8 scale directly, far cheaper
            // than a full decode followed by a resize.
            const double f = double(edge) / longest;
            reader.setScaledSize(
                QSize(std::max(1, int(full.width() * f + 0.5)), std::max(1, int(full.height() * f + 0.5))));
        }
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    // Formats whose size is known only once read.
    if (std::max(image.width(), image.height()) > edge)
        image = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (image.hasAlphaChannel()) {
        // JPEG has no transparency: lay the picture on white, as a viewer would show it.
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        painter.end();
        image = std::move(flat);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image)) return std::nullopt;
    out.jpeg.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return out;
}

// The whole file `fd`, from its start, when it holds fewer than `limit` bytes.
std::optional<std::string> whole_file_below(int fd, std::size_t limit) {
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0)) return std::nullopt;
    if (file.size() <= 0 || static_cast<std::uint64_t>(file.size()) >= limit) return std::nullopt;
    const QByteArray bytes = file.read(static_cast<qint64>(limit));
    if (bytes.size() != file.size()) return std::nullopt;
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

std::optional<std::uint64_t> estimate_preview_memory(int fd, int edge) {
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0)) return std::nullopt;
    if (const auto frame = read_jpeg_frame(file)) return jpeg_cost(*frame, edge);
    if (!file.seek(0)) return std::nullopt;
    limit_decoding();
    QImageReader reader(&file);
    if (!reader.canRead()) return std::nullopt;
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty()) return PREVIEW_MEMORY_BUDGET;
    const QSize wanted = preview_size(full, edge);
    const QImage::Format format = reader.imageFormat();
    const std::uint64_t depth =
        format == QImage::Format_Invalid ? 4 : std::max(1, QImage::toPixelFormat(format).bitsPerPixel() / 8);
    // Decoded whole whatever the size asked, at 4 bytes a pixel or more; but for a PNG of 8 bits
    // a channel, which Qt scales row by row as it decodes (one of 16 bits is decoded whole, at
    // 8 bytes a pixel: measured, 5 MiB against 286 MiB for 6,000 × 6,000).
    const bool scaled_as_read = reader.format() == "png" && depth <= 4;
    const QSize decoded = scaled_as_read ? wanted : full;
    const std::uint64_t area = std::uint64_t(decoded.width()) * std::uint64_t(decoded.height());
    std::uint64_t bytes = MAKER_OVERHEAD + area * std::max<std::uint64_t>(depth, 4);
    // A JPEG whose header made no sense here, which Qt reads all the same: it may be
    // progressive, with three components unsampled (6 bytes of coefficients a pixel).
    if (reader.format() == "jpeg") bytes += area * 6;
    // The picture at the preview's size, then laid on white or turned.
    bytes += std::uint64_t(wanted.width()) * std::uint64_t(wanted.height()) * 4 * 2;
    return bytes;
}

std::optional<std::uint64_t> preview_cost(const PreviewSource& source) {
    return estimate_preview_memory(source.fd, source.wanted == PreviewSize::SCREEN ? SCREEN_EDGE : PREVIEW_EDGE);
}

std::optional<std::string> make_jpeg_preview(int fd, int edge, int quality) {
    auto made = encode_preview(fd, edge, quality);
    if (!made) return std::nullopt;
    return std::move(made->jpeg);
}

std::optional<std::string> make_preview(const PreviewSource& source) {
    if (source.wanted == PreviewSize::CARD) return make_jpeg_preview(source.fd);
    auto made = encode_preview(source.fd, SCREEN_EDGE, SCREEN_QUALITY);
    if (!made) return std::nullopt;
    if (made->within_edge && made->was_jpeg)
        if (auto original = whole_file_below(source.fd, made->jpeg.size())) return original;
    return std::move(made->jpeg);
}

}  // namespace plovarin
