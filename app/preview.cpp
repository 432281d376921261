#include "app/preview.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

namespace plovarin {

namespace {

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
