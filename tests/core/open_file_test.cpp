#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/platform.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

#ifndef _WIN32  // FIFOs in a folder are a POSIX thing

// A file of the send folder may be swapped for a FIFO between a look at its name and the open:
// the open must come back at once, and the descriptor must show what it really is.
TEST(OpenForReading, NeverWaitsOnAFifoAndTellsItFromAFile) {
    test::TempDir tmp;
    const auto fifo = tmp / "photo.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto file = tmp / "vraie.jpg";
    test::write_file(file, "des octets");

    auto opening = std::async(std::launch::async, [&] {
        std::error_code ec;
        return platform::open_for_reading(fifo, ec);
    });
    if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Let the stuck open through, so the test ends instead of hanging.
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        const int fd = opening.get();
        ::close(writer);
        ::close(fd);
        FAIL() << "opening a FIFO waited for a writer";
    }
    const int fd = opening.get();
    ASSERT_GE(fd, 0);
    std::error_code ec;
    const auto info = platform::file_info(fd, ec);
    ASSERT_TRUE(info) << ec.message();
    EXPECT_FALSE(info->regular);
    platform::close_file(fd, ec);

    // A regular file reads as before: whole, and without a non-blocking flag left on it.
    const int ffd = platform::open_for_reading(file, ec);
    ASSERT_GE(ffd, 0);
    EXPECT_EQ(fcntl(ffd, F_GETFL) & O_NONBLOCK, 0);
    const auto finfo = platform::file_info(ffd, ec);
    ASSERT_TRUE(finfo);
    EXPECT_TRUE(finfo->regular);
    EXPECT_EQ(finfo->size, 10u);
    char buf[32];
    EXPECT_EQ(platform::read_some(ffd, buf, sizeof buf, ec), 10);
    platform::close_file(ffd, ec);
}

#endif

}  // namespace
}  // namespace plovarin
