// The program's preview maker on real picture files: size, orientation, what it refuses.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <string>

#include "app/preview.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

std::string encode(const QImage& image, const char* format, int quality = 90) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QImage decode(const std::string& jpeg) {
    QImage image;
    EXPECT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(jpeg.size()), "JPEG"));
    return image;
}

// Left half red, right half blue.
QImage halves(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QPainter(&image).fillRect(0, 0, w / 2, h, Qt::red);
    return image;
}

// A camera's JPEG: the pixels as the sensor lay, and an EXIF orientation saying how to turn them.
std::string with_exif_orientation(std::string jpeg, std::uint8_t orientation) {
    const std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                             std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + char(orientation) + std::string("\0\0", 2) +
                             std::string(4, '\0');
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    const std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    // After the SOI and Qt's JFIF segment, where cameras put it.
    std::size_t at = 2;
    if (static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0)
        at = 4 + (static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]));
    jpeg.insert(at, app1);
    return jpeg;
}

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

TEST(JpegPreview, LongestEdgeAndFormat) {
    test::TempDir tmp;
    struct Case {
        const char* name;
        QImage image;
        const char* format;
        QSize expected;
    };
    QImage clear(300, 120, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    const Case cases[] = {
        {"photo_12mp.jpg", halves(4000, 3000), "JPEG", {480, 360}},
        {"portrait.JPG", halves(1080, 2400), "JPEG", {216, 480}},
        {"shot.png", halves(1200, 900), "PNG", {480, 360}},
        {"small.jpeg", halves(200, 100), "JPEG", {200, 100}},  // never enlarged
        {"old.bmp", halves(960, 960), "BMP", {480, 480}},
        {"transparent.png", clear, "PNG", {300, 120}},
    };
    for (const Case& c : cases) {
        const auto path = tmp / c.name;
        test::write_file(path, encode(c.image, c.format));
        const auto jpeg = make_jpeg_preview(path);
        ASSERT_TRUE(jpeg) << c.name;
        ASSERT_GE(jpeg->size(), 4u);
        EXPECT_EQ(jpeg->substr(0, 3), std::string("\xFF\xD8\xFF", 3)) << c.name;
        const QImage got = decode(*jpeg);
        EXPECT_EQ(got.size(), c.expected) << c.name;
        if (std::string(c.name) == "transparent.png") {
            EXPECT_TRUE(near(got.pixelColor(150, 60), Qt::white)) << "laid on white, not black";
        } else {
            EXPECT_TRUE(near(got.pixelColor(got.width() / 8, got.height() / 2), Qt::red)) << c.name;
            EXPECT_TRUE(near(got.pixelColor(got.width() * 7 / 8, got.height() / 2), Qt::blue)) << c.name;
        }
    }
}

TEST(JpegPreview, ExifOrientationIsApplied) {
    test::TempDir tmp;
    // Stored 2000 × 1000, red on the left; orientation 6 (turn 90° clockwise) shows it
    // 1000 × 2000 with red on top; 8 (counter-clockwise) with red at the bottom.
    const std::string stored = encode(halves(2000, 1000), "JPEG");
    struct Case {
        std::uint8_t orientation;
        QSize size;
        QColor top, bottom;
    };
    const Case cases[] = {
        {1, {480, 240}, Qt::red, Qt::red},
        {6, {240, 480}, Qt::red, Qt::blue},
        {8, {240, 480}, Qt::blue, Qt::red},
    };
    for (const Case& c : cases) {
        const auto path = tmp / ("IMG_" + std::to_string(c.orientation) + ".jpg");
        test::write_file(path, with_exif_orientation(stored, c.orientation));
        const auto jpeg = make_jpeg_preview(path);
        ASSERT_TRUE(jpeg);
        const QImage got = decode(*jpeg);
        EXPECT_EQ(got.size(), c.size) << int(c.orientation);
        EXPECT_TRUE(near(got.pixelColor(got.width() / 4, got.height() / 8), c.top)) << int(c.orientation);
        EXPECT_TRUE(near(got.pixelColor(got.width() / 4, got.height() * 7 / 8), c.bottom)) << int(c.orientation);
    }
}

TEST(JpegPreview, NothingForWhatIsNoPicture) {
    test::TempDir tmp;
    test::write_file(tmp / "fake.jpg", "this is text, not a JPEG");
    test::write_file(tmp / "empty.png", "");
    const std::string whole = encode(halves(800, 600), "JPEG");
    test::write_file(tmp / "cut.jpg", whole.substr(0, 40));
    for (const char* name : {"fake.jpg", "empty.png", "cut.jpg", "absent.jpg"})
        EXPECT_FALSE(make_jpeg_preview(tmp / name)) << name;
}

}  // namespace
}  // namespace plovarin
