// A received file's life on the disk, called directly: hidden while it arrives, then its stamped
// name in the reception folder, never over another file; and the leftovers of a killed run.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/platform/file_info.h"
#include "core/platform/file_io.h"
#include "server/upload/received_file.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::entries;

const auto NOW = std::chrono::system_clock::from_time_t(1700000000);

// The stamp a file received at NOW gets, in the machine's own time zone.
std::string stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(NOW);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return buf;
}

// A file received whole: made hidden in `folder`, `bytes` written, then completed into `into`.
std::optional<std::string> receive(const fs::path& folder, const fs::path& into, const std::string& client_name,
                                   const std::string& bytes,
                                   std::optional<std::chrono::system_clock::time_point> mtime = std::nullopt) {
    std::error_code ec;
    fs::path temp;
    const int fd = received_file::create(folder, temp, ec);
    EXPECT_GE(fd, 0) << ec.message();
    if (fd < 0) return std::nullopt;
    EXPECT_EQ(temp.parent_path(), folder);
    EXPECT_EQ(path_to_utf8(temp.filename()).rfind(UPLOAD_TEMP_PREFIX, 0), 0u);
    EXPECT_TRUE(platform::write_all(fd, bytes.data(), bytes.size(), ec)) << ec.message();
    EXPECT_EQ(received_file::size_on_disk(temp), bytes.size());
    auto name = received_file::complete(fd, temp, into, client_name, mtime, NOW, ec);
    EXPECT_TRUE(name) << ec.message();
    EXPECT_FALSE(received_file::size_on_disk(temp));  // the hidden file is the named one now
    return name;
}

TEST(ReceivedFile, TakesItsStampedNameAndNeverAnother) {
    test::TempDir tmp;
    const fs::path folder = tmp.path();
    test::write_file(folder / ("deja_" + stamp() + "_2.jpg"), "a file of the user's");
    struct Case {
        std::string client_name;
        std::string bytes;
        std::string saved;
    };
    const Case cases[] = {
        {"photo.jpg", "1", "photo_" + stamp() + ".jpg"},
        {"photo.jpg", "2", "photo_" + stamp() + "_2.jpg"},
        {"photo.jpg", "3", "photo_" + stamp() + "_3.jpg"},
        {"déjà.jpg", "4", "deja_" + stamp() + ".jpg"},    // the name as any PC can keep it
        {"déjà.jpg", "5", "deja_" + stamp() + "_3.jpg"},  // _2 is taken by the user's own file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client_name);
        EXPECT_EQ(receive(folder, folder, c.client_name, c.bytes), c.saved);
        EXPECT_EQ(test::read_file(folder / path_from_utf8(c.saved)), c.bytes);
    }
    EXPECT_EQ(test::read_file(folder / ("deja_" + stamp() + "_2.jpg")), "a file of the user's");
    EXPECT_EQ(entries(folder).size(), 6u);  // nothing hidden left
}

TEST(ReceivedFile, GoesToTheFolderOfTheMomentItIsComplete) {
    test::TempDir tmp;
    const fs::path began = tmp.path() / "avant";
    const fs::path now = tmp.path() / "après" / "dossier";  // not there yet
    fs::create_directories(began);
    const auto mtime = std::chrono::system_clock::from_time_t(1600000000);
    const auto name = receive(began, now, "vidéo.mp4", "octets", mtime);
    ASSERT_TRUE(name);
    EXPECT_EQ(entries(began), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(now / path_from_utf8(*name)), "octets");
    std::error_code ec;
    const auto info = platform::file_info_at(now / path_from_utf8(*name), ec);
    ASSERT_TRUE(info) << ec.message();
    EXPECT_EQ(info->mtime, 1600000000);  // the phone's time, not the time it arrived
    EXPECT_EQ(received_file::log_line(*name, now, true),
              "✓ Fichier reçu: " + *name + " (dans " + path_to_utf8(now) + ")");
    EXPECT_EQ(received_file::log_line(*name, now, false), "✓ Fichier reçu: " + *name);
}

TEST(ReceivedFile, ADiscardedFileLeavesNothing) {
    test::TempDir tmp;
    std::error_code ec;
    fs::path temp;
    ASSERT_TRUE(received_file::create_empty(tmp / "fait à la demande", temp, ec)) << ec.message();
    EXPECT_EQ(received_file::size_on_disk(temp), 0u);
    received_file::discard(temp);
    EXPECT_FALSE(received_file::size_on_disk(temp));
    EXPECT_EQ(entries(tmp / "fait à la demande"), std::vector<std::string>{});
    received_file::discard(temp);  // gone already: nothing happens
}

#ifndef _WIN32  // symbolic links and names that are not text

TEST(UploadLeftovers, OnlyOurOwnTemporaryFilesGo) {
    test::TempDir tmp;
    const std::string prefix = UPLOAD_TEMP_PREFIX;
    test::write_file(tmp / (prefix + "0123456789abcdef.part"), "stale");
    test::write_file(tmp / (prefix + "x.part"), "stale too");
    test::write_file(tmp / "photo_20240101_120000.jpg", "kept");
    test::write_file(tmp / ".plovarin-other", "kept");
    test::write_file(tmp / "plovarin-upload-x.part", "kept: not hidden, not ours");
    fs::create_directories(tmp / (prefix + "folder.part") / "inside");
    test::write_file(tmp / (prefix + "folder.part") / "inside" / "f.jpg", "kept");
    test::write_file(tmp / "outside.jpg", "kept");
    fs::create_symlink(tmp / "outside.jpg", tmp / (prefix + "link.part"));

    EXPECT_EQ(remove_upload_leftovers(tmp.path()), 2);
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{
                                       ".plovarin-other",
                                       prefix + "folder.part",
                                       prefix + "link.part",
                                       "outside.jpg",
                                       "photo_20240101_120000.jpg",
                                       "plovarin-upload-x.part",
                                   }));
    EXPECT_TRUE(fs::exists(tmp / (prefix + "folder.part") / "inside" / "f.jpg"));
    EXPECT_EQ(remove_upload_leftovers(tmp / "missing"), 0);
}

// Bytes that aren't UTF-8 in names (an old USB stick's Latin-1): the sweep reads every name in
// the folder, and goes past them. (Windows' counterpart, a lone surrogate, is in tests/windows.)
TEST(UploadLeftovers, NamesThatAreNotTextStopNothing) {
    test::TempDir tmp;
    const std::string prefix = UPLOAD_TEMP_PREFIX;
    test::write_file(tmp / "\xE9t\xE9.jpg", "kept");
    test::write_file(tmp / (prefix + "\xFF\xFE.part"), "stale, under a broken name");
    test::write_file(tmp / (prefix + "0123456789abcdef.part"), "stale");
    EXPECT_EQ(remove_upload_leftovers(tmp.path()), 2);
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"été.jpg"});
}

#endif  // _WIN32

}  // namespace
}  // namespace plovarin
