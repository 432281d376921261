#include "app/preview.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

namespace plovarin {

std::optional<std::string> make_jpeg_preview(int fd, int edge, int quality) {
    // The descriptor the caller opened and checked, never the file's name again: the name may
    // stand for something else by now.
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0)) return std::nullopt;
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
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
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace plovarin
