#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/paths.h"
#include "core/platform/file_names.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// JSON text of a path, as the file stores it.
std::string j(const fs::path& p) {
    std::string out;
    for (char c : path_to_utf8(p)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The file as this system's program writes it: CR LF on Windows, LF elsewhere.
std::string expected_file(const fs::path& reception, const fs::path& send) {
    const std::string nl = native_eol();
    return "{" + nl + "    \"reception_folder\": \"" + j(reception) + "\"," + nl + "    \"sending_dir\": \"" + j(send) +
           "\"" + nl + "}";
}

struct LoadCase {
    const char* name;
    // File content to start from; {} means no file. "$A" / "$B" stand for two existing folders,
    // "$GONE" for a folder that does not exist.
    std::optional<std::string> content;
    const char* reception;  // expected: "A", "B" or "default"
    const char* send;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, ReadsRepairsAndRewritesTheFile) {
    const LoadCase& c = GetParam();
    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path a = tmp / "dossier A";
    const fs::path b = tmp / "Été à Paris";
    fs::create_directories(a);
    fs::create_directories(b);
    const fs::path file = tmp / CONFIG_FILE_NAME;

    if (c.content) {
        std::string text = *c.content;
        for (auto [key, value] : {std::pair{"$A", j(a)}, {"$B", j(b)}, {"$GONE", j(tmp / "gone")}}) {
            for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key))
                text.replace(pos, std::string(key).size(), value);
        }
        write_file(file, text);
    }

    const SettingsFile settings(file, home);
    const Folders def = settings.defaults();
    EXPECT_EQ(def.reception_folder, home / "Desktop" / "Photos_Mobile");
    EXPECT_EQ(def.send_folder, home / "Desktop" / "Envoi_Mobile");

    auto pick = [&](std::string_view which, const fs::path& fallback) {
        return which == "A" ? a : which == "B" ? b : fallback;
    };
    const fs::path want_reception = pick(c.reception, def.reception_folder);
    const fs::path want_send = pick(c.send, def.send_folder);

    const Folders got = settings.load_config();
    EXPECT_EQ(got.reception_folder, want_reception);
    EXPECT_EQ(got.send_folder, want_send);
    EXPECT_EQ(read_file(file), expected_file(want_reception, want_send));
    // A folder that falls back to its default exists afterwards.
    EXPECT_TRUE(fs::is_directory(got.reception_folder));
    EXPECT_TRUE(fs::is_directory(got.send_folder));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfig,
    ::testing::Values(
        LoadCase{"absent", std::nullopt, "default", "default"},
        LoadCase{"current", R"({"reception_folder": "$A", "sending_dir": "$B"})", "A", "B"},
        LoadCase{"legacy_key", R"({"reception_folder": "$A", "send_folder": "$B"})", "A", "B"},
        LoadCase{"both_keys", R"({"reception_folder": "$B", "sending_dir": "$A", "send_folder": "$B"})", "B", "A"},
        LoadCase{"only_reception", R"({"reception_folder": "$A"})", "A", "default"},
        LoadCase{"array", R"(["$A", "$B"])", "default", "default"},
        LoadCase{"plain_text", "dossier: $A", "default", "default"}, LoadCase{"empty", "", "default", "default"},
        LoadCase{"bom", "\xEF\xBB\xBF{\"reception_folder\": \"$A\", \"sending_dir\": \"$B\"}", "default", "default"},
        LoadCase{"vanished_folder", R"({"reception_folder": "$GONE", "sending_dir": "$B"})", "default", "B"},
        LoadCase{"non_text_values", R"({"reception_folder": 42, "sending_dir": null, "send_folder": "$B"})", "default",
                 "B"},
        LoadCase{"object_values", R"({"reception_folder": {"x": 1}, "sending_dir": ["$A"]})", "default", "default"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, AccentedPathIsStoredAsUtf8AndReadBack) {
    TempDir tmp;
    const fs::path folder = tmp / "Réception été 📷";
    fs::create_directories(folder);
    const fs::path file = tmp / CONFIG_FILE_NAME;
    const SettingsFile settings(file, tmp / "home");
    settings.save_config(folder, folder);

    const std::string bytes = read_file(file);
    EXPECT_NE(bytes.find("Réception été 📷"), std::string::npos) << bytes;
    // Neither "é" nor the emoji's first half as an escape (a Windows path has "\\users" in it).
    EXPECT_EQ(bytes.find("\\u00e9"), std::string::npos) << "non-ASCII must not be escaped";
    EXPECT_EQ(bytes.find("\\ud83d"), std::string::npos) << "non-ASCII must not be escaped";
    EXPECT_EQ(settings.load_config().reception_folder, folder);
}

TEST(Settings, TextFormUsesTheRequestedLineEnding) {
    EXPECT_EQ(settings_text("/a", "/b", "\r\n"),
              "{\r\n    \"reception_folder\": \"/a\",\r\n    \"sending_dir\": \"/b\"\r\n}");
    // A line break inside a value stays escaped, never turned into a line ending.
    EXPECT_EQ(settings_text("/a\nb", "/b", "\r\n"),
              "{\r\n    \"reception_folder\": \"/a\\nb\",\r\n    \"sending_dir\": \"/b\"\r\n}");
}

TEST(Settings, SaveFailureIsReportedOnStandardOutput) {
    TempDir tmp;
    // The settings "file" is a folder: it can't be opened for writing.
    const fs::path file = tmp / "occupied";
    fs::create_directories(file);
    const SettingsFile settings(file, tmp / "home");
    ::testing::internal::CaptureStdout();
    const auto error = settings.save_config(tmp / "a", tmp / "b");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Erreur lors de la sauvegarde de la config: ", 0), 0u) << out;
    ASSERT_TRUE(error);
    EXPECT_EQ(out, "Erreur lors de la sauvegarde de la config: " + *error + "\n");
    EXPECT_GT(out.size(), std::string("Erreur lors de la sauvegarde de la config: \n").size());
}

TEST(Settings, DefaultFolderThatCannotBeCreatedThrows) {
    TempDir tmp;
    // "Desktop" is a file, so nothing can be created under it.
    fs::create_directories(tmp / "home");
    write_file(tmp / "home" / "Desktop", "not a folder");
    const SettingsFile settings(tmp / CONFIG_FILE_NAME, tmp / "home");
    EXPECT_THROW(settings.load_config(), fs::filesystem_error);
}

TEST(Settings, SavedFolderThatCannotServeGivesWayToItsDefaultAndIsReported) {
    // This run uses the default folder, which the file then keeps; the caller learns which
    // folder was set aside and why, to tell the user. Nothing is reported when the saved path
    // was the default itself.
    struct Case {
        const char* name;
        bool reception;      // which folder is saved badly; the other one is fine
        const char* saved;   // relative to the test's folder; "$DEFAULT": the default itself
        bool file_in_place;  // a file stands under the saved name
        bool reported;
        bool missing;
    };
    const Case cases[] = {
        {"a file under the reception folder's name", true, "afile", true, true, false},
        {"reception folder gone with its drive", true, "drive/Photos", false, true, true},
        {"send folder gone with its drive", false, "drive/Envoi", false, true, true},
        {"default reception folder deleted", true, "$DEFAULT", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const SettingsFile settings(tmp / CONFIG_FILE_NAME, tmp / "home");
        const Folders def = settings.defaults();
        const fs::path saved =
            std::string(c.saved) == "$DEFAULT" ? (c.reception ? def.reception_folder : def.send_folder) : tmp / c.saved;
        if (c.file_in_place) write_file(saved, "x");
        const fs::path fine = tmp / "fine";
        fs::create_directories(fine);
        const fs::path reception = c.reception ? saved : fine;
        const fs::path send = c.reception ? fine : saved;
        write_file(settings.path(),
                   "{\"reception_folder\": \"" + j(reception) + "\", \"sending_dir\": \"" + j(send) + "\"}");

        LoadReport report;
        const Folders got = settings.load_config(&report);
        const fs::path used = c.reception ? got.reception_folder : got.send_folder;
        EXPECT_EQ(used, c.reception ? def.reception_folder : def.send_folder);
        EXPECT_TRUE(fs::is_directory(used));
        EXPECT_EQ(c.reception ? got.send_folder : got.reception_folder, fine);
        if (c.reported) {
            ASSERT_EQ(report.replaced.size(), 1u);
            EXPECT_EQ(report.replaced[0].reception, c.reception);
            EXPECT_EQ(report.replaced[0].saved, saved);
            EXPECT_EQ(report.replaced[0].used, used);
            EXPECT_EQ(report.replaced[0].missing, c.missing);
            EXPECT_EQ(report.replaced[0].reason.empty(), c.missing) << "a reason unless the folder is missing";
        } else {
            EXPECT_TRUE(report.replaced.empty());
        }
        EXPECT_FALSE(report.save_error);
        if (c.file_in_place) {
            EXPECT_EQ(read_file(saved), "x") << "the file in the way is left alone";
        }
        if (c.missing) {
            EXPECT_FALSE(fs::exists(saved)) << "the saved path is not made again";
        }
        EXPECT_EQ(read_file(settings.path()), expected_file(got.reception_folder, got.send_folder));
    }
}

#ifndef _WIN32
// POSIX only: on Windows a reader that doesn't share deletion keeps the file from being
// replaced, and the save then fails and says so.
TEST(Settings, SaveReplacesTheFileInOneStep) {
    TempDir tmp;
    const fs::path file = tmp / CONFIG_FILE_NAME;
    const SettingsFile settings(file, tmp / "home");
    ASSERT_FALSE(settings.save_config(tmp / "a", tmp / "b"));
    const std::string first = read_file(file);

    // A reader that opened the file before the save reads the old text whole: the new text
    // went to another file, which took the old one's place. Rewriting in place would show
    // this reader the new text, or a cut one.
    std::ifstream held(file, std::ios::binary);
    ASSERT_TRUE(held);
    ASSERT_FALSE(settings.save_config(tmp / "nouveau dossier de réception", tmp / "b"));
    const std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, first);
    EXPECT_EQ(read_file(file), expected_file(tmp / "nouveau dossier de réception", tmp / "b"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1)
        << "nothing is left beside the file";
}

// A save cut short (here the file size limit stops the write after a few bytes, as a full disk
// or a crash would) leaves the previous file whole, so both folders survive it.
TEST(Settings, SaveCutShortKeepsThePreviousFile) {
    TempDir tmp;
    const fs::path file = tmp / CONFIG_FILE_NAME;
    const SettingsFile settings(file, tmp / "home");
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    ASSERT_FALSE(settings.save_config(tmp / "a", tmp / "b"));
    const std::string before = read_file(file);
    const std::string longer(300, 'x');  // so the write is cut well past its start

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 100;  // room for the line on standard output, not for the file
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStdout();
    const auto error = settings.save_config(tmp / longer, tmp / longer);
    const std::string out = ::testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(error);
    EXPECT_EQ(out, "Erreur lors de la sauvegarde de la config: " + *error + "\n");
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(fs::exists(tmp / (std::string(CONFIG_FILE_NAME) + ".tmp"))) << "the unfinished file is removed";
    const Folders back = settings.load_config();
    EXPECT_EQ(back.reception_folder, tmp / "a");
    EXPECT_EQ(back.send_folder, tmp / "b");
}

// A folder in which no one may create a file, administrators included (tests may run as root,
// for whom permission bits mean nothing).
const fs::path READ_ONLY_FOLDER = "/proc/self";

TEST(Settings, FileBesideTheProgramWhenItsFolderTakesFilesElseInTheUserFolder) {
    TempDir tmp;
    const fs::path user = tmp / "config" / "Plovarin";
    EXPECT_EQ(settings_folder(tmp.path(), user), tmp.path());
    EXPECT_FALSE(fs::exists(user)) << "no user folder made when it isn't needed";
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0) << "no probe left";
    EXPECT_EQ(settings_folder(READ_ONLY_FOLDER, {}), READ_ONLY_FOLDER) << "no user folder known";

    // A program folder that takes no file: the user's folder, made, and the same at every start.
    const fs::path folder = settings_folder(READ_ONLY_FOLDER, user);
    EXPECT_EQ(folder, user);
    EXPECT_TRUE(fs::is_directory(user));
    const SettingsFile settings(folder / CONFIG_FILE_NAME, tmp / "home");
    fs::create_directories(tmp / "choisi");
    ASSERT_FALSE(settings.save_config(tmp / "choisi", tmp / "choisi"));
    const SettingsFile next_start(settings_folder(READ_ONLY_FOLDER, user) / CONFIG_FILE_NAME, tmp / "home");
    EXPECT_EQ(next_start.load_config().reception_folder, tmp / "choisi");
}

// A portable copy unpacked into a folder that can't be written (a read-only share, a CD, a
// folder locked by the administrator) keeps the folders of the settings file beside it; its
// saves go to the user's folder, and once they have, they are what the next start reads.
TEST(Settings, ReadOnlyProgramFolderStillReadsTheFileBesideIt) {
    TempDir tmp;
    const fs::path program = tmp / "Plovarin portable";
    const fs::path user = tmp / "AppData" / "Plovarin";
    const fs::path beside = program / CONFIG_FILE_NAME;
    const fs::path chosen = tmp / "Pictures" / "Réception téléphone";
    const fs::path later = tmp / "Pictures" / "plus tard";
    fs::create_directories(chosen);
    fs::create_directories(later);
    fs::create_directories(program);
    write_file(beside, settings_text(chosen, chosen, "\n"));
    fs::last_write_time(beside, fs::file_time_type::clock::now() - std::chrono::hours(24));
    {
        const test::ReadOnlyFolder locked(program);
        ASSERT_FALSE(platform::folder_accepts_new_files(program)) << "the folder must refuse files";

        const SettingsPlace first = settings_place(program, user);
        EXPECT_EQ(first.read_from, beside);
        EXPECT_EQ(first.write_to, user / CONFIG_FILE_NAME);
        EXPECT_TRUE(first.beside_read_only);
        const SettingsFile settings(first.write_to, tmp / "home", {}, first.read_from);
        const Folders folders = settings.load_config();
        EXPECT_EQ(folders.reception_folder, chosen);
        EXPECT_EQ(folders.send_folder, chosen);
        EXPECT_FALSE(fs::exists(tmp / "home" / "Desktop")) << "no default folder made";
        EXPECT_EQ(read_file(user / CONFIG_FILE_NAME), read_file(beside)) << "saved in the user's folder";

        // The user picks another folder: saved in the user's folder, which the next start reads.
        ASSERT_FALSE(settings.save_config(later, chosen));
        const SettingsPlace next = settings_place(program, user);
        EXPECT_EQ(next.read_from, user / CONFIG_FILE_NAME);
        EXPECT_EQ(SettingsFile(next.write_to, tmp / "home", {}, next.read_from).load_config().reception_folder, later);
    }
    // A folder that takes files reads and writes its own file, and says nothing.
    const SettingsPlace writable = settings_place(program, user);
    EXPECT_EQ(writable.read_from, beside);
    EXPECT_EQ(writable.write_to, beside);
    EXPECT_FALSE(writable.beside_read_only);
}
#endif

// The default folders go on the Desktop the system names, wherever it was moved (OneDrive's
// backup puts it under the OneDrive folder), not on a "Desktop" folder of the home folder that
// the user never sees.
TEST(Settings, DefaultFoldersOnTheDesktopTheSystemNames) {
    TempDir tmp;
    const fs::path moved = tmp / "OneDrive" / "Bureau";
    const SettingsFile settings(tmp / CONFIG_FILE_NAME, tmp / "home", moved);
    EXPECT_EQ(settings.defaults().reception_folder, moved / "Photos_Mobile");
    EXPECT_EQ(settings.defaults().send_folder, moved / "Envoi_Mobile");
    const Folders folders = settings.load_config();
    EXPECT_EQ(folders.reception_folder, moved / "Photos_Mobile");
    EXPECT_TRUE(fs::is_directory(moved / "Envoi_Mobile"));
    EXPECT_FALSE(fs::exists(tmp / "home" / "Desktop"));
    // Without a Desktop named, the home folder's.
    EXPECT_EQ(SettingsFile(tmp / CONFIG_FILE_NAME, tmp / "home").defaults().reception_folder,
              tmp / "home" / "Desktop" / "Photos_Mobile");
}

}  // namespace
}  // namespace plovarin
