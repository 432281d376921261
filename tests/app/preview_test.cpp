// The program's preview maker on real picture files: size, orientation, what it refuses; and
// through the server, what it is given to read.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/preview.h"
#include "core/platform/file_io.h"
#include "server/send_server.h"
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

// halves() with a camera's grain, which a JPEG's finest qualities keep at a high price.
QImage grainy_halves(int w, int h) {
    QImage image = halves(w, h);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int d = static_cast<int>(seed >> 27) - 16;
            const auto c = [d](int v) { return std::clamp(v + d, 0, 255); };
            line[x] = qRgb(c(qRed(line[x])), c(qGreen(line[x])), c(qBlue(line[x])));
        }
    }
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

// The preview of the file at `path` of the size `wanted`, opened as the server opens it and made
// by the program's maker.
std::optional<std::string> preview_of(const std::filesystem::path& path, PreviewSize wanted = PreviewSize::CARD) {
    std::error_code ec;
    const int fd = platform::open_for_reading(path, ec);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path_to_utf8(path) << ": " << ec.message();
        return std::nullopt;
    }
    const std::string name = path_to_utf8(path.filename());
    auto jpeg = make_preview(PreviewSource{fd, std::filesystem::file_size(path), name, wanted});
    platform::close_file(fd, ec);
    return jpeg;
}

// A JPEG of `image`, progressive (its coefficients decoded over several scans) or baseline.
std::string jpeg_of(const QImage& image, bool progressive) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(80);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image));
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// What the maker's memory is estimated at for the file at `path`, read from its header.
std::optional<std::uint64_t> estimate_of(const std::filesystem::path& path, int edge) {
    std::error_code ec;
    const int fd = platform::open_for_reading(path, ec);
    if (fd < 0) return std::nullopt;
    const auto cost = estimate_preview_memory(fd, edge);
    platform::close_file(fd, ec);
    return cost;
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
        const auto jpeg = preview_of(path);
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

// The viewer's size: a phone's screen, never more than the original, in pixels or in bytes.
TEST(JpegPreview, ScreenSize) {
    test::TempDir tmp;
    struct Case {
        const char* name;
        QImage image;
        const char* format;
        int quality;
        QSize expected;
        bool original;  // the file's own bytes are the answer
    };
    const Case cases[] = {
        {"photo_12mp.jpg", halves(4000, 3000), "JPEG", 90, {1600, 1200}, false},
        {"portrait.png", halves(1080, 2400), "PNG", 0, {720, 1600}, false},
        // Within the size already: not enlarged; its own bytes when they are fewer.
        {"petite.jpg", halves(1200, 800), "JPEG", 40, {1200, 800}, true},
        {"fine.jpg", grainy_halves(1600, 900), "JPEG", 100, {1600, 900}, false},
        {"shot.png", halves(1000, 500), "PNG", 0, {1000, 500}, false},
    };
    for (const Case& c : cases) {
        const auto path = tmp / c.name;
        const std::string file = encode(c.image, c.format, c.quality);
        test::write_file(path, file);
        const auto jpeg = preview_of(path, PreviewSize::SCREEN);
        ASSERT_TRUE(jpeg) << c.name;
        EXPECT_EQ(*jpeg == file, c.original) << c.name;
        if (std::string_view(c.format) == "JPEG") {
            EXPECT_LE(jpeg->size(), file.size()) << c.name << ": never more bytes than the original";
        }
        const QImage got = decode(*jpeg);
        EXPECT_EQ(got.size(), c.expected) << c.name;
        EXPECT_TRUE(near(got.pixelColor(got.width() / 8, got.height() / 2), Qt::red)) << c.name;
        EXPECT_TRUE(near(got.pixelColor(got.width() * 7 / 8, got.height() / 2), Qt::blue)) << c.name;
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
        // Both sizes, the screen's scaled from the card's: 1600 / 480.
        for (const PreviewSize wanted : {PreviewSize::CARD, PreviewSize::SCREEN}) {
            const auto jpeg = preview_of(path, wanted);
            ASSERT_TRUE(jpeg);
            const QImage got = decode(*jpeg);
            const QSize size = wanted == PreviewSize::CARD ? c.size : c.size * 10 / 3;
            EXPECT_EQ(got.size(), size) << int(c.orientation);
            EXPECT_TRUE(near(got.pixelColor(got.width() / 4, got.height() / 8), c.top)) << int(c.orientation);
            EXPECT_TRUE(near(got.pixelColor(got.width() / 4, got.height() * 7 / 8), c.bottom)) << int(c.orientation);
        }
    }
}

TEST(JpegPreview, NothingForWhatIsNoPicture) {
    test::TempDir tmp;
    test::write_file(tmp / "fake.jpg", "this is text, not a JPEG");
    test::write_file(tmp / "empty.png", "");
    const std::string whole = encode(halves(800, 600), "JPEG");
    test::write_file(tmp / "cut.jpg", whole.substr(0, 40));
    for (const char* name : {"fake.jpg", "empty.png", "cut.jpg"}) EXPECT_FALSE(preview_of(tmp / name)) << name;
}

// The bytes say what the picture is, and the whole file is read whatever its descriptor read
// before.
TEST(JpegPreview, ReadsTheWholeDescriptorWhateverItsNameAndPosition) {
    test::TempDir tmp;
    const auto path = tmp / "vraiment_un_png.jpg";
    test::write_file(path, encode(halves(960, 480), "PNG"));
    std::error_code ec;
    const int fd = platform::open_for_reading(path, ec);
    ASSERT_GE(fd, 0) << ec.message();
    char skipped[100];
    ASSERT_EQ(platform::read_some(fd, skipped, sizeof skipped, ec), 100);
    for (int round = 0; round < 2; ++round) {
        const auto jpeg = make_jpeg_preview(fd);
        ASSERT_TRUE(jpeg) << round;
        const QImage got = decode(*jpeg);
        EXPECT_EQ(got.size(), QSize(480, 240)) << round;
        EXPECT_TRUE(near(got.pixelColor(got.width() / 8, got.height() / 2), Qt::red)) << round;
    }
    // Still open: the maker leaves the descriptor to its owner.
    EXPECT_TRUE(platform::seek_to(fd, 0, ec)) << ec.message();
    EXPECT_TRUE(platform::close_file(fd, ec)) << ec.message();
}

// Through the server with the program's maker, as a phone asks: the card's and the screen's
// sizes of one camera picture, each validated on its own.
class ProgramPreviews : public test::SendServer {
protected:
    void SetUp() override {
        ctx.make_preview = make_preview;
        SendServer::SetUp();
    }
};

TEST_F(ProgramPreviews, CardAndScreenSizesOfOnePicture) {
    put("IMG_0001.jpg", encode(halves(4000, 3000), "JPEG"));
    struct Case {
        const char* query;
        QSize size;
    };
    const Case cases[] = {{"&preview=1", {480, 360}}, {"&preview=screen", {1600, 1200}}};
    for (const Case& c : cases) {
        const auto r = test::http_get(url("/download-pc-file/IMG_0001.jpg", c.query));
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(decode(r.body).size(), c.size) << c.query;
        const auto again =
            test::http_get(url("/download-pc-file/IMG_0001.jpg", c.query), {"If-None-Match: " + r.header("etag")});
        EXPECT_EQ(again.status, 304) << c.query;
        EXPECT_EQ(again.body, "") << c.query;
        EXPECT_EQ(test::http_get(url("/download-pc-file/IMG_0001.jpg", c.query)).body, r.body) << c.query;
    }
}

// The memory a preview will take, from the header alone. A progressive JPEG keeps all its
// coefficients until its last scan: 2 bytes each, 1.5 per pixel at 4:2:0 (Qt's writer) whatever
// the scale it is decoded at; a baseline one decoded at 1/8 needs a sixty-fourth of its pixels
// at 4 bytes each. Other formats: their whole picture, 4 bytes a pixel.
TEST(PreviewMemory, EstimatedFromTheHeader) {
    test::TempDir tmp;
    const QImage picture = grainy_halves(2400, 1800);
    struct Case {
        const char* name;
        std::string bytes;
        int edge;
        std::uint64_t at_least;
    };
    const std::uint64_t pixels = 2400 * 1800;
    const std::uint64_t screen_picture = 1600 * 1200 * 4;
    const Case cases[] = {
        {"progressive card", jpeg_of(picture, true), PREVIEW_EDGE, pixels * 3},
        {"progressive screen", jpeg_of(picture, true), SCREEN_EDGE, pixels * 3 + pixels * 4 + screen_picture},
        {"baseline card", jpeg_of(picture, false), PREVIEW_EDGE, pixels * 4 / 64},
        // 1600 of 2400: decoded whole, then scaled.
        {"baseline screen", jpeg_of(picture, false), SCREEN_EDGE, pixels * 4 + screen_picture},
        // Scaled as it is read.
        {"png", encode(picture, "PNG"), PREVIEW_EDGE, 480 * 360 * 4},
        {"bmp", encode(picture, "BMP"), PREVIEW_EDGE, pixels * 4},
    };
    // Row buffers, tables, the preview itself: a few MiB, whatever the picture.
    const std::uint64_t slack = 6 * 1024 * 1024;
    for (const Case& c : cases) {
        const auto path = tmp / (std::string(c.name) + ".bin");
        test::write_file(path, c.bytes);
        const auto cost = estimate_of(path, c.edge);
        ASSERT_TRUE(cost) << c.name;
        EXPECT_GE(*cost, c.at_least) << c.name;
        EXPECT_LE(*cost, c.at_least + slack) << c.name;
    }
    test::write_file(tmp / "texte.jpg", "pas une image");
    EXPECT_FALSE(estimate_of(tmp / "texte.jpg", PREVIEW_EDGE));
}

// Through the server with a budget too small for a progressive picture: its card is the plain
// one at once (the maker never reads it); a baseline picture of the same size still has its
// preview.
class BudgetedPreviews : public test::SendServer {
protected:
    void SetUp() override {
        ctx.make_preview = [this](const PreviewSource& source) {
            {
                std::lock_guard lock(made_lock);
                made.push_back(std::string(source.name));
            }
            return make_preview(source);
        };
        ctx.preview_cost = preview_cost;
        ctx.preview_memory = 8 * 1024 * 1024;
        SendServer::SetUp();
    }
    std::mutex made_lock;
    std::vector<std::string> made;  // the pictures the maker was given, on the server's threads
};

TEST_F(BudgetedPreviews, APictureOverTheBudgetGetsThePlainCard) {
    const QImage picture = grainy_halves(2400, 1800);
    put("progressive.jpg", jpeg_of(picture, true));
    put("baseline.jpg", jpeg_of(picture, false));
    const auto refused = test::http_get(url("/download/progressive.jpg", "&preview=1"));
    EXPECT_EQ(refused.status, 415);
    EXPECT_EQ(refused.body, "Aperçu impossible pour ce fichier");
    const auto made_one = test::http_get(url("/download/baseline.jpg", "&preview=1"));
    ASSERT_EQ(made_one.status, 200);
    EXPECT_EQ(decode(made_one.body).size(), QSize(480, 360));
    std::lock_guard lock(made_lock);
    EXPECT_EQ(made, std::vector<std::string>{"baseline.jpg"});
}

#ifndef _WIN32  // FIFOs in a folder are a POSIX thing

// A picture swapped for a FIFO after the server looked at it and opened it, while its preview
// is being made: the maker reads what the server opened and checked, and never waits on the
// FIFO (which would hold it, and with it every later preview, until someone writes there).
class PreviewOfASwappedPicture : public test::SendServer {
protected:
    void SetUp() override {
        ctx.make_preview = [this](const PreviewSource& source) {
            const auto path = send / path_from_utf8(std::string(source.name));
            const auto fifo = tmp / "fifo";
            if (mkfifo(fifo.c_str(), 0600) == 0) std::filesystem::rename(fifo, path);
            return make_preview(source);
        };
        SendServer::SetUp();
    }
};

TEST_F(PreviewOfASwappedPicture, MadeFromTheFileTheServerOpened) {
    put("photo.jpg", encode(halves(1600, 1200), "JPEG"));
    auto asked =
        std::async(std::launch::async, [&] { return test::http_get(url("/download/photo.jpg", "&preview=1")); });
    if (asked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A maker stuck opening the FIFO: a writer that comes and goes lets it through to an
        // empty read, so the test ends.
        const int writer = ::open((send / "photo.jpg").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        asked.wait();
        FAIL() << "the preview maker waited on the FIFO";
    }
    const auto r = asked.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const QImage got = decode(r.body);
    EXPECT_EQ(got.size(), QSize(480, 360));
    EXPECT_TRUE(near(got.pixelColor(got.width() / 8, got.height() / 2), Qt::red));
    struct stat st {};
    ASSERT_EQ(::stat((send / "photo.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the name was swapped meanwhile";
}

#endif

}  // namespace
}  // namespace plovarin
