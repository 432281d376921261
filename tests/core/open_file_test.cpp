#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/platform/file_info.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

// A modification time in the past, to the 100 ns Windows keeps.
std::chrono::system_clock::time_point a_time_with_nanoseconds() {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::sys_days{std::chrono::year{2022} / 3 / 4} + std::chrono::seconds(5) +
        std::chrono::nanoseconds(987654300));
}

// What tells a file rewritten with its size and modification time put back (cp -p) or replaced
// by another (rsync) from the file it was: its change time, and for a replacement its identity.
TEST(FileInfo, IdentityAndTimesOfAnOpenFile) {
    test::TempDir tmp;
    const auto p = tmp / "photo.jpg";
    test::write_file(p, "premiers octets");
    const auto when = a_time_with_nanoseconds();
    std::error_code ec;
    ASSERT_TRUE(platform::set_modification_time(p, when, ec)) << ec.message();

    const auto first = test::info_of(p);
    EXPECT_EQ(first.mtime_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count())
        << "to the precision the file system keeps";
    EXPECT_EQ(first.mtime, std::chrono::system_clock::to_time_t(when));
    EXPECT_NE(first.file_id, 0u);
    EXPECT_NE(first.change_ns, 0);
    // Opened again, unchanged: the same in every respect.
    const auto again = test::info_of(p);
    EXPECT_EQ(again.device, first.device);
    EXPECT_EQ(again.file_id, first.file_id);
    EXPECT_EQ(again.mtime_ns, first.mtime_ns);
    EXPECT_EQ(again.change_ns, first.change_ns);

    // Rewritten in place, same size, time put back: only the change time moved.
    ASSERT_TRUE(test::change_clock_passed(p));
    test::write_file(p, "derniers octets");
    ASSERT_TRUE(platform::set_modification_time(p, when, ec)) << ec.message();
    const auto rewritten = test::info_of(p);
    EXPECT_EQ(rewritten.size, first.size);
    EXPECT_EQ(rewritten.mtime_ns, first.mtime_ns);
    EXPECT_EQ(rewritten.file_id, first.file_id);
    EXPECT_GT(rewritten.change_ns, first.change_ns);

    // Replaced by another file under the name: another identity.
    const auto other = tmp / "autre.jpg";
    test::write_file(other, "premiers octets");
    ASSERT_TRUE(platform::set_modification_time(other, when, ec)) << ec.message();
    ASSERT_TRUE(platform::replace_file(other, p, ec)) << ec.message();
    const auto replaced = test::info_of(p);
    EXPECT_EQ(replaced.mtime_ns, first.mtime_ns);
    EXPECT_NE(replaced.file_id, first.file_id);
}

// The same facts read from a name, as the listing reads them without opening each file: they
// agree with those of the opened file, rewrite and replacement included; a name that is gone
// is an error, never a file of size 0.
TEST(FileInfo, ReadFromTheNameAsFromTheOpenFile) {
    test::TempDir tmp;
    const auto p = tmp / "été.jpg";
    test::write_file(p, "premiers octets");
    const auto when = a_time_with_nanoseconds();
    std::error_code ec;
    ASSERT_TRUE(platform::set_modification_time(p, when, ec)) << ec.message();
    const auto same_as_opened = [&](const char* what) {
        SCOPED_TRACE(what);
        const auto opened = test::info_of(p);
        std::error_code lec;
        const auto named = platform::file_info_at(p, lec);
        ASSERT_TRUE(named) << lec.message();
        EXPECT_TRUE(named->regular);
        EXPECT_EQ(named->size, opened.size);
        EXPECT_EQ(named->mtime, opened.mtime);
        EXPECT_EQ(named->mtime_ns, opened.mtime_ns);
        EXPECT_EQ(named->device, opened.device);
        EXPECT_EQ(named->file_id, opened.file_id);
        EXPECT_EQ(named->change_ns, opened.change_ns);
        EXPECT_NE(named->file_id, 0u);
        EXPECT_NE(named->change_ns, 0);
    };
    same_as_opened("as written");
    ASSERT_TRUE(test::change_clock_passed(p));
    test::write_file(p, "derniers octets");
    ASSERT_TRUE(platform::set_modification_time(p, when, ec)) << ec.message();
    same_as_opened("rewritten, time put back");
    const auto other = tmp / "autre.jpg";
    test::write_file(other, "premiers octets");
    ASSERT_TRUE(platform::replace_file(other, p, ec)) << ec.message();
    same_as_opened("replaced");

    std::error_code gone;
    EXPECT_FALSE(platform::file_info_at(tmp / "absent.jpg", gone));
    EXPECT_TRUE(gone);
}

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
