// What only Windows can get wrong: names outside the ANSI code page, a rename that replaces,
// device names that swallow data, text-mode line endings, the system's random source, a port
// shared with another program, files held by other programs, hidden files, files that can't
// be deleted while read, and a program folder that takes no file. Built for Windows only and
// run under Wine by scripts/test-windows.

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii_text.h"
#include "core/error_text.h"
#include "core/local_ip.h"
#include "core/platform/network_interfaces.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/token.h"
#include "server/filename.h"
#include "server/http/http_server.h"
#include "server/routes.h"
#include "server/server_context.h"
#include "server/upload.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Accents, an emoji outside the Basic Multilingual Plane (a UTF-16 surrogate pair) and CJK: none
// of them fits the ANSI code page a narrow call would go through.
const std::string FOLDER = "Réception 📷 照片";
const std::string UTF8_NAMES[] = {"été à Noël.jpg", "plage 🏖️ 2024.png", "写真 東京.mp4", "Ωmega ñandú.JPG"};

// Every byte value, with CR, LF and Ctrl-Z (the end of a text-mode file) where a text-mode
// write or read would change them.
std::string binary_bytes() {
    std::string s = "\r\n\n\r\x1a\x00 line\n";
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b ^ round);
    return s;
}

// The folder's entries as Windows lists them, in UTF-8.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(path_to_utf8(e.path().filename()));
    return names;
}

void write_through_platform(const fs::path& p, const std::string& bytes, std::error_code& ec) {
    const int fd = platform::create_new_file(p, ec);
    if (fd < 0) return;
    platform::write_all(fd, bytes.data(), bytes.size(), ec);
    std::error_code close_ec;
    platform::close_file(fd, close_ec);
    if (!ec) ec = close_ec;
}

TEST(Windows, Utf8PathsRoundTripThroughWideCalls) {
    TempDir tmp;
    const fs::path dir = tmp.path() / path_from_utf8(FOLDER);
    ensure_folder(dir / path_from_utf8("sous-dossier 子"));
    for (const std::string& name : UTF8_NAMES) {
        std::error_code ec;
        write_through_platform(dir / path_from_utf8(name), name, ec);
        ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
    std::set<std::string> expected(std::begin(UTF8_NAMES), std::end(UTF8_NAMES));
    expected.insert("sous-dossier 子");
    EXPECT_EQ(names_in(dir), expected);
    // The names Windows lists open again, and hold what was written under them.
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::error_code ec;
        const int fd = platform::open_for_reading(e.path(), ec);
        ASSERT_GE(fd, 0) << ec.message();
        char buf[256];
        const auto n = platform::read_some(fd, buf, sizeof buf, ec);
        platform::close_file(fd, ec);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), path_to_utf8(e.path().filename()));
    }
}

TEST(Windows, FilesAreWrittenAndReadAsBinary) {
    TempDir tmp;
    const fs::path p = tmp.path() / path_from_utf8("données 📷.bin");
    const std::string bytes = binary_bytes();
    std::error_code ec;
    write_through_platform(p, bytes, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(fs::file_size(p), bytes.size());
    const int fd = platform::open_for_reading(p, ec);
    ASSERT_GE(fd, 0);
    std::string back(bytes.size() + 16, '\0');
    std::size_t got = 0;
    for (std::ptrdiff_t n; (n = platform::read_some(fd, back.data() + got, back.size() - got, ec)) > 0;)
        got += static_cast<std::size_t>(n);
    platform::close_file(fd, ec);
    back.resize(got);
    EXPECT_EQ(back, bytes);
    const auto info = [&] {
        const int fd2 = platform::open_for_reading(p, ec);
        auto i = platform::file_info(fd2, ec);
        platform::close_file(fd2, ec);
        return i;
    }();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, bytes.size());
}

TEST(Windows, CreatingANewFileNeverOpensAnExistingOne) {
    TempDir tmp;
    const fs::path p = tmp.path() / path_from_utf8("写真.jpg");
    write_file(p, "old");
    std::error_code ec;
    EXPECT_LT(platform::create_new_file(p, ec), 0);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(read_file(p), "old");
}

TEST(Windows, PublishingNeverReplacesAnExistingFile) {
    TempDir tmp;
    const fs::path dir = tmp.path() / path_from_utf8(FOLDER);
    ensure_folder(dir);
    const fs::path partial = dir / ".plovarin-upload-1";
    const fs::path taken = dir / path_from_utf8(UTF8_NAMES[0]);
    const fs::path folder = dir / path_from_utf8("dossier 🗂");
    write_file(partial, "new");
    write_file(taken, "old");
    fs::create_directory(folder);

    for (const fs::path& target : {taken, folder}) {
        std::error_code ec;
        EXPECT_FALSE(platform::rename_no_replace(partial, target, ec)) << path_to_utf8(target);
        EXPECT_TRUE(ec) << path_to_utf8(target);
        EXPECT_EQ(read_file(partial), "new");
    }
    EXPECT_EQ(read_file(taken), "old");
    EXPECT_TRUE(fs::is_empty(folder));
    std::error_code ec;
    EXPECT_FALSE(platform::rename_no_replace(partial, taken, ec));
    EXPECT_EQ(ec, std::errc::file_exists);

    // To a free name it moves, and the partial file is gone.
    const fs::path free_name = dir / path_from_utf8(UTF8_NAMES[1]);
    ec.clear();
    ASSERT_TRUE(platform::rename_no_replace(partial, free_name, ec)) << ec.message();
    EXPECT_EQ(read_file(free_name), "new");
    EXPECT_FALSE(fs::exists(partial));
}

// What a phone may send as a file name; each result must be stored under exactly that name,
// never as a device or a name Windows would alter.
TEST(Windows, SanitizedNamesReachTheDiskUnderThatName) {
    const std::vector<std::string> inputs = {"IMG_0001.jpg",
                                             "VID_20240101_120000.MP4",
                                             "a.b.c.JPEG",
                                             "photo-1",
                                             "../../evil.jpg",
                                             "..\\..\\evil.jpg",
                                             "/etc/passwd",
                                             "C:\\Windows\\system32\\x.dll",
                                             "\\\\server\\share\\x.jpg",
                                             "a/../b.jpg",
                                             "NUL",
                                             "nul.txt",
                                             "CON",
                                             "con ",
                                             "com1.jpg",
                                             "COM9",
                                             "aux ",
                                             "aux.",
                                             "AUX.jpg",
                                             "LPT1.tar.gz",
                                             "lpt9",
                                             "PRN.png",
                                             "CONIN$",
                                             "photo.jpg.",
                                             "photo.jpg . .",
                                             "name ",
                                             "a\tb\nc\x01.jpg",
                                             "what?<>|\"*:.jpg",
                                             "Été à Paris.jpg",
                                             "E\xCC\x81te\xCC\x81.jpg",
                                             "Œuvre Ørsted Łódź.png",
                                             "plage 🏖️ 2024.jpg",
                                             "写真.jpg",
                                             "\xFF\xFE.jpg",
                                             "\xC0\xAF.jpg",
                                             std::string(300, 'x') + ".jpg",
                                             std::string(250, 'y') + " ."};
    const std::set<std::string> devices = {"NUL",  "nul.txt", "CON",     "con ",        "com1.jpg", "COM9",
                                           "aux ", "aux.",    "AUX.jpg", "LPT1.tar.gz", "lpt9",     "PRN.png"};
    TempDir tmp;
    for (const std::string& in : inputs) {
        const std::string out = sanitize_filename(in);
        if (out.empty()) continue;  // the upload names such a file by its time stamp alone
        if (devices.count(in)) {
            EXPECT_NE(ascii_lower(out), ascii_lower(in)) << in;
        }
        const fs::path dir = tmp.path() / std::to_string(&in - inputs.data());
        fs::create_directory(dir);
        const std::string content = "content of " + out;
        std::error_code ec;
        write_through_platform(dir / path_from_utf8(out), content, ec);
        ASSERT_FALSE(ec) << in << " -> " << out << ": " << ec.message();
        // Listed under that very name, with what was written: nothing went to a device.
        EXPECT_EQ(names_in(dir), std::set<std::string>{out}) << in;
        EXPECT_EQ(read_file(dir / path_from_utf8(out)), content) << in;
    }
}

// Opens `p` as an antivirus or a sync client does right after a file is written: reading,
// without letting anyone delete or move it.
HANDLE hold_like_a_scanner(const fs::path& p) {
    return CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(Windows, PublishingWaitsForAFileHeldBrieflyByAnotherProgram) {
    TempDir tmp;
    const fs::path partial = tmp.path() / ".plovarin-upload-held.part";
    const fs::path final_name = tmp.path() / path_from_utf8("vidéo.mp4");
    write_file(partial, "complete");
    HANDLE h = hold_like_a_scanner(partial);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // What a single try meets while the file is held.
    ASSERT_FALSE(MoveFileExW(partial.c_str(), final_name.c_str(), MOVEFILE_WRITE_THROUGH));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    std::thread scanner([h] {
        Sleep(300);
        CloseHandle(h);
    });
    std::error_code ec;
    const bool moved = platform::rename_no_replace(partial, final_name, ec);
    scanner.join();
    ASSERT_TRUE(moved) << ec.message();
    EXPECT_EQ(read_file(final_name), "complete");
    EXPECT_FALSE(fs::exists(partial));

    // A hold that doesn't end is reported after a while, and the file is left as it was.
    write_file(partial, "again");
    h = hold_like_a_scanner(partial);
    ec.clear();
    EXPECT_FALSE(platform::rename_no_replace(partial, tmp.path() / "autre.mp4", ec));
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, std::errc::file_exists);
    CloseHandle(h);
    EXPECT_EQ(read_file(partial), "again");
    EXPECT_FALSE(fs::exists(tmp.path() / "autre.mp4"));
}

bool hidden(const fs::path& p) {
    const DWORD attrs = GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN);
}

// Explorer doesn't hide a name for its leading dot: a file being received is hidden by its
// attribute, and shown once it is published. (Wine hides dot files unless told not to;
// scripts/test-windows tells it, as the first check here makes sure.)
TEST(Windows, TemporaryFilesAreHiddenUntilPublished) {
    TempDir tmp;
    std::error_code ec;
    write_through_platform(tmp.path() / ".plain", "x", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(hidden(tmp.path() / ".plain")) << "a leading dot alone must not hide the file here";

    const fs::path partial = tmp.path() / ".plovarin-upload-0011.part";
    const int fd = platform::create_new_hidden_file(partial, ec);
    ASSERT_GE(fd, 0) << ec.message();
    ASSERT_TRUE(platform::write_all(fd, "data", 4, ec));
    EXPECT_TRUE(hidden(partial));
    ASSERT_TRUE(platform::close_file(fd, ec));
    EXPECT_LT(platform::create_new_hidden_file(partial, ec), 0);
    EXPECT_EQ(ec, std::errc::file_exists);

    const fs::path published = tmp.path() / path_from_utf8("photo été.jpg");
    ec.clear();
    ASSERT_TRUE(platform::rename_no_replace(partial, published, ec)) << ec.message();
    EXPECT_FALSE(hidden(published));
    EXPECT_EQ(read_file(published), "data");
}

// A file the phone is fetching can still be deleted or renamed in Explorer; the phone goes on
// reading what it opened.
TEST(Windows, FilesBeingReadCanBeDeletedAndRenamed) {
    TempDir tmp;
    const fs::path shown = tmp.path() / path_from_utf8("plage 🏖️.jpg");
    const fs::path renamed = tmp.path() / path_from_utf8("plage renommée.jpg");
    const std::string bytes = binary_bytes();
    write_file(shown, bytes);
    std::error_code ec;
    const int fd = platform::open_for_reading(shown, ec);
    ASSERT_GE(fd, 0) << ec.message();
    EXPECT_TRUE(MoveFileExW(shown.c_str(), renamed.c_str(), 0)) << GetLastError();
    EXPECT_TRUE(DeleteFileW(renamed.c_str())) << GetLastError();
    std::string back(bytes.size() + 16, '\0');
    std::size_t got = 0;
    for (std::ptrdiff_t n; (n = platform::read_some(fd, back.data() + got, back.size() - got, ec)) > 0;)
        got += static_cast<std::size_t>(n);
    back.resize(got);
    EXPECT_EQ(back, bytes);
    platform::close_file(fd, ec);
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    ec.clear();
    EXPECT_LT(platform::open_for_reading(tmp.path() / "absent.jpg", ec), 0);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// Why the rule above matters: the same names unsanitised lose the data without an error.
TEST(Windows, DeviceNamesSwallowWhatIsWrittenToThem) {
    TempDir tmp;
    for (const char* name : {"NUL", "nul.txt"}) {
        std::error_code ec;
        const int fd = platform::create_new_file(tmp.path() / name, ec);
        if (fd >= 0) {
            platform::write_all(fd, "data", 4, ec);
            platform::close_file(fd, ec);
        }
        EXPECT_TRUE(fs::is_empty(tmp.path())) << name;
    }
}

TEST(Windows, SettingsFileUsesCrLfAndKeepsNamesReadable) {
    EXPECT_STREQ(native_eol(), "\r\n");
    TempDir tmp;
    const fs::path reception = tmp.path() / path_from_utf8(FOLDER);
    const fs::path send = tmp.path() / path_from_utf8("Envoi 🏖️ 写真");
    ensure_folder(reception);
    ensure_folder(send);
    const fs::path file = tmp.path() / CONFIG_FILE_NAME;
    SettingsFile settings(file, tmp.path());
    settings.save_config(reception, send);

    const std::string bytes = read_file(file);
    EXPECT_EQ(bytes, settings_text(reception, send, "\r\n"));
    EXPECT_NE(bytes.find("\r\n"), std::string::npos);
    for (std::size_t i = bytes.find('\n'); i != std::string::npos; i = bytes.find('\n', i + 1))
        EXPECT_EQ(bytes[i - 1], '\r') << "a bare LF at " << i;
    EXPECT_EQ(bytes.find("\r\r"), std::string::npos);
    EXPECT_NE(bytes.find("照片"), std::string::npos) << "the name is stored readable, in UTF-8";

    const Folders back = settings.load_config();
    EXPECT_EQ(back.reception_folder, reception);
    EXPECT_EQ(back.send_folder, send);
    EXPECT_EQ(read_file(file), bytes);
}

// A program folder in which no file can be made (Program Files for a normal user): the
// settings go to the user's application-data folder and are found there at the next start.
// Wine has no access lists and the tests run as root, so the folder here is one that no one
// may write to at all.
TEST(Windows, SettingsGoToTheUserFolderWhenTheProgramFolderTakesNoFile) {
    const fs::path read_only = L"Z:\\proc\\self";
    ASSERT_TRUE(fs::is_directory(read_only));
    TempDir tmp;
    const fs::path user = tmp.path() / "AppData" / "Roaming" / "Plovarin";
    EXPECT_EQ(settings_folder(tmp.path(), user), tmp.path()) << "a folder that takes files keeps them";
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    const fs::path folder = settings_folder(read_only, user);
    ASSERT_EQ(folder, user);
    const fs::path chosen = tmp.path() / path_from_utf8("Réception 📷");
    ensure_folder(chosen);
    const SettingsFile first(folder / CONFIG_FILE_NAME, tmp.path());
    EXPECT_FALSE(first.save_config(chosen, chosen));
    EXPECT_FALSE(first.save_config(chosen, chosen)) << "an existing file is replaced";
    const SettingsFile next(settings_folder(read_only, user) / CONFIG_FILE_NAME, tmp.path());
    EXPECT_EQ(next.load_config().reception_folder, chosen);
    EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 1) << "nothing left beside it";
}

// The Desktop the user sees is the shell's, wherever OneDrive's backup or a policy moved it
// (the profile's "Desktop" folder is then not the one on the screen): the default folders go
// there.
TEST(Windows, DefaultFoldersGoOnTheShellsDesktopWhereverItWasMoved) {
    TempDir tmp;
    const fs::path moved = tmp.path() / path_from_utf8("OneDrive - Société") / "Bureau";
    fs::create_directories(moved);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                      0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
        ERROR_SUCCESS);
    // The user's own setting comes back at the end, whatever happens.
    std::vector<BYTE> before(4096);
    DWORD before_type = 0, before_size = static_cast<DWORD>(before.size());
    const bool had =
        RegQueryValueExW(key, L"Desktop", nullptr, &before_type, before.data(), &before_size) == ERROR_SUCCESS;
    struct Restore {
        HKEY key;
        bool had;
        DWORD type;
        std::vector<BYTE>& data;
        DWORD size;
        ~Restore() {
            if (had)
                RegSetValueExW(key, L"Desktop", 0, type, data.data(), size);
            else
                RegDeleteValueW(key, L"Desktop");
            RegCloseKey(key);
        }
    } restore_value{key, had, before_type, before, before_size};

    const std::wstring value = moved.wstring();
    ASSERT_EQ(RegSetValueExW(key, L"Desktop", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(fs::path(platform::desktop_dir()).lexically_normal(), moved.lexically_normal());
    EXPECT_NE(platform::desktop_dir(), platform::home_dir() / "Desktop");
    const SettingsFile settings(tmp.path() / CONFIG_FILE_NAME, platform::home_dir(), platform::desktop_dir());
    EXPECT_EQ(settings.load_config().reception_folder.lexically_normal(), (moved / "Photos_Mobile").lexically_normal());
    EXPECT_TRUE(fs::is_directory(moved / "Envoi_Mobile"));
}

// A second copy brings the first one's window to the front, restored if it was minimised.
TEST(Windows, ASecondCopyBringsTheRunningWindowForward) {
    const std::wstring title = L"Plovarin - Réception Mobile (essai " + std::to_wstring(GetCurrentProcessId()) + L")";
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"PlovarinTestWindow";
    RegisterClassW(&cls);
    const HWND window = CreateWindowExW(0, cls.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                                        nullptr, nullptr, cls.hInstance, nullptr);
    // Wine makes windows only with a display to show them on (scripts/test-windows runs
    // without one unless DISPLAY is set, e.g. under xvfb-run); Windows always has one.
    if (!window && GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0 && GetModuleHandleW(L"ntdll.dll") &&
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine without a display: no window can be made (run under xvfb-run)";
    ASSERT_NE(window, nullptr) << "CreateWindowExW: " << GetLastError();
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(window));

    const std::string utf8 = path_to_utf8(fs::path(title));
    EXPECT_TRUE(platform::bring_window_forward(utf8));
    EXPECT_FALSE(IsIconic(window)) << "restored";
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(platform::bring_window_forward(utf8 + " (aucune)")) << "no such window";
    DestroyWindow(window);
}

// Windows' own error numbers are told in French, as the lines that carry them.
TEST(Windows, SystemErrorsAreToldInFrench) {
    struct Case {
        DWORD code;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_DISK_FULL, "plus d'espace libre sur le disque"},
        {ERROR_HANDLE_DISK_FULL, "plus d'espace libre sur le disque"},
        {ERROR_ACCESS_DENIED, "accès refusé"},
        {ERROR_DIRECTORY, "ce n'est pas un dossier"},
        {ERROR_PATH_NOT_FOUND, "fichier ou dossier introuvable"},
        {ERROR_WRITE_PROTECT, "le disque est en lecture seule"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text(std::error_code(static_cast<int>(c.code), std::system_category())), c.text) << c.code;

    // As a real failure reports it: a folder wanted where a file stands.
    TempDir tmp;
    test::write_file(tmp.path() / "fichier", "x");
    try {
        ensure_folder(tmp.path() / "fichier" / "dossier");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        const std::string text = error_text(e.code());
        EXPECT_TRUE(text == "ce n'est pas un dossier" || text == "fichier ou dossier introuvable") << text;
    }
}

TEST(Windows, TokenComesFromTheSystemRandomSource) {
    // 64 KiB from BCryptGenRandom: every byte value shows up, which a stuck or short source
    // would not give.
    std::vector<std::uint8_t> a(65536), b(65536);
    platform::secure_random(a.data(), a.size());
    platform::secure_random(b.data(), b.size());
    EXPECT_NE(a, b);
    std::array<bool, 256> seen{};
    for (const auto v : a) seen[v] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);

    const std::string t1 = make_token(), t2 = make_token();
    EXPECT_EQ(t1.size(), 22u);
    EXPECT_NE(t1, t2);
}

// GetAdaptersAddresses, for real: the adapters that are up, each with its name, its type and its
// address as dotted text; marking the default route and choosing among them never fails.
TEST(Windows, NetworkAdaptersAreListedWithTheirNames) {
    const std::vector<InterfaceAddress> list = platform::ipv4_interfaces();
    ASSERT_FALSE(list.empty());
    for (const InterfaceAddress& e : list) {
        SCOPED_TRACE(e.name + " / " + e.description);
        EXPECT_FALSE(e.name.empty());
        EXPECT_EQ(std::count(e.address.begin(), e.address.end(), '.'), 3);
        EXPECT_FALSE(e.default_route);
    }
    const LocalAddressChoice choice = choose_local_address(list_local_addresses());
    EXPECT_FALSE(choice.address.empty());
    for (const InterfaceAddress& e : choice.offered) EXPECT_TRUE(is_usable_ipv4(e.address) || e.address == "127.0.0.1");
}

// NTFS takes any sequence of UTF-16 units as a name, a lone surrogate included; such a name
// becomes text by the one rule (U+FFFD in its place) wherever the program shows or compares it.
const std::wstring BROKEN_NAME = L"photo \xD800.jpg";
const std::string BROKEN_NAME_TEXT = "photo \uFFFD.jpg";

// The start-up sweep of unfinished uploads walks the whole reception folder.
TEST(Windows, LeftoverSweepGoesPastANameThatIsNotText) {
    TempDir tmp;
    const fs::path folder = tmp.path() / path_from_utf8(FOLDER);
    ensure_folder(folder);
    const HANDLE h = CreateFileW((folder / BROKEN_NAME).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "this file system takes no lone surrogate in a name (Wine's doesn't; error " << GetLastError()
                     << "): tests/core/paths_test.cpp checks the rule itself";
    CloseHandle(h);
    const std::string prefix = UPLOAD_TEMP_PREFIX;
    write_file(folder / (prefix + "0123456789abcdef.part"), "stale");
    write_file(folder / (std::wstring(L".plovarin-upload-\xDC00") + L".part"), "stale, under a broken name");
    write_file(folder / "IMG_0001.jpg", "kept");

    EXPECT_EQ(remove_upload_leftovers(folder), 2);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{BROKEN_NAME_TEXT, "IMG_0001.jpg"}));
    EXPECT_NE(GetFileAttributesW((folder / BROKEN_NAME).c_str()), INVALID_FILE_ATTRIBUTES) << "kept, as it was";
}

// A folder that can't be made is reported with its own error and its name, even when the name
// isn't text: the error itself is made from the name.
TEST(Windows, AFolderThatCantBeMadeIsReportedEvenUnderANameThatIsNotText) {
    TempDir tmp;
    write_file(tmp.path() / "fichier", "a file where a folder should be");
    const fs::path folder = tmp.path() / "fichier" / BROKEN_NAME;
    try {
        ensure_folder(folder);
        FAIL() << "made a folder inside a file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(e.code(), std::errc::illegal_byte_sequence) << e.what();
        EXPECT_TRUE(e.code()) << e.what();
        EXPECT_EQ(path_to_utf8(e.path1()), path_to_utf8(tmp.path() / "fichier") + "\\" + BROKEN_NAME_TEXT);
    }
}

// Past 260 characters (248 for a folder) a path reaches the system only in its extended form,
// whatever its settings; a shorter one goes as it is.
TEST(Windows, LongPathsReachTheSystemInTheirExtendedForm) {
    const std::wstring deep = std::wstring(120, L'a') + L"\\" + std::wstring(120, L'b') + L"\\photo.jpg";
    const std::wstring cwd = fs::current_path().native();
    struct Case {
        std::wstring given, expected;
    };
    const Case cases[] = {
        {L"C:\\court\\photo.jpg", L"C:\\court\\photo.jpg"},
        {L"C:/court/../photo.jpg", L"C:/court/../photo.jpg"},
        {L"C:\\" + deep, L"\\\\?\\C:\\" + deep},
        // Made absolute as the system would, since the extended form takes names literally.
        {L"C:/x/./y/../../" + deep, L"\\\\?\\C:\\" + deep},
        {L"\\\\serveur\\partage\\" + deep, L"\\\\?\\UNC\\serveur\\partage\\" + deep},
        {L"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + deep},
        {deep, L"\\\\?\\" + cwd + (cwd.back() == L'\\' ? L"" : L"\\") + deep},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::os_path(c.given).native(), c.expected) << path_to_utf8(c.given);
}

// Every call on a received file, on paths over 300 characters given in both forms.
TEST(Windows, ReceivedFileCallsTakePathsOver300Characters) {
    TempDir tmp;
    const fs::path folder = tmp.path() / std::string(100, 'r') / path_from_utf8("Réception 📷");
    ensure_folder(folder);
    const std::string name = std::string(200, 'p') + ".jpg";
    for (const bool extended : {false, true}) {
        const auto given = [&](const fs::path& p) { return extended ? platform::os_path(p) : p; };
        const fs::path temp = given(folder / (std::string(UPLOAD_TEMP_PREFIX) + std::string(220, 't') + ".part"));
        const fs::path published = given(folder / name);
        ASSERT_GT(temp.native().size(), 300u);
        ASSERT_GT(published.native().size(), 300u);
        std::error_code ec;
        const int fd = platform::create_new_hidden_file(temp, ec);
        ASSERT_GE(fd, 0) << ec.message();
        ASSERT_TRUE(platform::write_all(fd, "abc", 3, ec));
        ASSERT_TRUE(platform::close_file(fd, ec));
        const int again = platform::open_for_writing(temp, ec);
        ASSERT_GE(again, 0) << ec.message();
        ASSERT_TRUE(platform::truncate_file(again, 3, ec));
        ASSERT_TRUE(platform::write_all(again, "def", 3, ec));
        ASSERT_TRUE(platform::close_file(again, ec));
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
        ASSERT_TRUE(platform::set_modification_time(temp, when, ec)) << ec.message();
        EXPECT_EQ(platform::modification_time(temp), when);
        EXPECT_TRUE(hidden(platform::os_path(temp)));
        ASSERT_TRUE(platform::rename_no_replace(temp, published, ec)) << ec.message();
        EXPECT_FALSE(hidden(platform::os_path(published)));
        const int rd = platform::open_for_reading(published, ec);
        ASSERT_GE(rd, 0) << ec.message();
        char buf[16];
        EXPECT_EQ(platform::read_some(rd, buf, sizeof buf, ec), 6);
        platform::close_file(rd, ec);
        EXPECT_EQ(std::string(buf, 6), "abcdef");
        ASSERT_TRUE(platform::remove_regular_file(published, ec)) << ec.message();
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

const std::string TOKEN = "Fenetres-_abcdefghijklm";

// The real server on a loopback port, with one UTF-8 folder for receiving and sending.
class WindowsServer : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_folder(folder);
        state.set_reception_folder(folder);
        state.set_send_folder(folder);
        ctx.token = TOKEN;
        ctx.templates_dir = tmp.path();
        ctx.state = &state;
        ctx.clock = &clock;
        server = start(0);
        ASSERT_TRUE(server);
    }

    std::unique_ptr<HttpServer> start(std::uint16_t port, std::string* error = nullptr) {
        HttpServerOptions opt;
        opt.bind_address = "127.0.0.1";
        opt.port = port;
        auto s = std::make_unique<HttpServer>(make_router(ctx), opt);
        std::string e;
        if (!s->start(e)) {
            if (error) *error = e;
            return nullptr;
        }
        return s;
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path + "?token=" + TOKEN;
    }

    TempDir tmp;
    fs::path folder = tmp.path() / path_from_utf8(FOLDER);
    SharedState state;
    test::FixedClock clock;
    ServerContext ctx;
    std::unique_ptr<HttpServer> server;
};

TEST_F(WindowsServer, UploadIsSavedIntactInAUtf8Folder) {
    const std::string bytes = binary_bytes();
    const auto r = test::http_post_multipart(url("/upload"), {{"token", TOKEN, {}, false},
                                                              {"files[]", bytes, "IMG_0001.JPG", true},
                                                              {"files[]", "accents", UTF8_NAMES[0], true},
                                                              {"files[]", "device", "NUL", true}});
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_EQ(nlohmann::json::parse(r.body).at("count"), 3);

    const std::set<std::string> saved = names_in(folder);
    ASSERT_EQ(saved.size(), 3u);
    for (const std::string& name : saved) {
        EXPECT_EQ(name.find(".plovarin-upload-"), std::string::npos) << "a partial file stayed: " << name;
        const std::string content = read_file(folder / path_from_utf8(name));
        if (name.rfind("IMG_0001_", 0) == 0) {
            EXPECT_EQ(name.size(), std::string("IMG_0001_").size() + 15 + 4) << name;
            EXPECT_EQ(content, bytes) << "written in text mode?";
        } else if (name.rfind("ete_a_Noel_", 0) == 0) {
            EXPECT_EQ(content, "accents");
        } else {
            EXPECT_EQ(name.rfind("_NUL_", 0), 0u) << name;
            EXPECT_EQ(content, "device");
        }
    }
}

// The phone's modification time, read back as Windows keeps it (100 ns units since 1601).
TEST_F(WindowsServer, UploadKeepsTheMillisecondsOfTheModificationTime) {
    const std::int64_t taken_ms = 1600000000123;
    const auto r = test::http_post_multipart(url("/upload"), {{"token", TOKEN, {}, false},
                                                              {"last_modified", std::to_string(taken_ms), {}, false},
                                                              {"files[]", "1", "daté.jpg", true}});
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    const std::set<std::string> saved = names_in(folder);
    ASSERT_EQ(saved.size(), 1u);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW((folder / path_from_utf8(*saved.begin())).c_str(), GetFileExInfoStandard, &data));
    const std::int64_t ticks =
        (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ((ticks - 116444736000000000LL) / 10000, taken_ms);
}

TEST_F(WindowsServer, Utf8NamesAreListedAndDownloadedIntact) {
    const std::string bytes = binary_bytes();
    for (const std::string& name : UTF8_NAMES) write_file(folder / path_from_utf8(name), name + bytes);

    const auto list = test::http_get(url("/list-files"));
    ASSERT_EQ(list.status, 200) << list.error;
    std::set<std::string> listed;
    const auto answer = nlohmann::json::parse(list.body);
    for (const auto& f : answer.at("files")) {
        listed.insert(f.at("name").get<std::string>());
        EXPECT_EQ(f.at("size").get<std::uint64_t>(), f.at("name").get<std::string>().size() + bytes.size());
    }
    EXPECT_EQ(listed, std::set<std::string>(std::begin(UTF8_NAMES), std::end(UTF8_NAMES))) << list.body;

    const auto one = test::http_get(url("/download/IMG_0001.JPG"));
    EXPECT_EQ(one.status, 404);
    write_file(folder / "IMG_0001.JPG", bytes);
    const auto two = test::http_get(url("/download/IMG_0001.JPG"));
    ASSERT_EQ(two.status, 200) << two.error;
    EXPECT_EQ(two.body, bytes);

    // The archive names its entries in UTF-8 (its own readers are checked from Linux).
    const auto zip = test::http_get(url("/download-all"));
    ASSERT_EQ(zip.status, 200) << zip.error;
    EXPECT_EQ(zip.body.rfind("PK\x03\x04", 0), 0u);
    for (const std::string& name : UTF8_NAMES) EXPECT_NE(zip.body.find(name), std::string::npos) << name;
}

// The user deletes a file in Explorer while the phone is fetching it: Windows lets it go, and
// the phone still gets the whole file.
TEST_F(WindowsServer, AFileBeingSentCanBeDeleted) {
    std::string bytes;
    while (bytes.size() < (8u << 20)) bytes += binary_bytes();
    const fs::path file = folder / path_from_utf8("vidéo.mp4");
    write_file(file, bytes);
    test::RawClient phone(server->port());
    ASSERT_TRUE(phone.connected());
    phone.send_all("GET /download/vid%C3%A9o.mp4?token=" + TOKEN + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = phone.read(64 * 1024, 5000);
    ASSERT_EQ(test::status_of(reply), 200) << reply.substr(0, 200);
    EXPECT_TRUE(DeleteFileW(file.c_str())) << GetLastError();
    reply += phone.read_all(10000);
    const auto body_at = reply.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_TRUE(reply.compare(body_at + 4, std::string::npos, bytes) == 0) << "got " << reply.size() - body_at - 4;
}

// A long phone name in a deep reception folder: the file arrives, in one request and in slices,
// though the whole path is far past 260 characters.
TEST_F(WindowsServer, FilesArriveUnderPathsOver300Characters) {
    const fs::path deep = folder / std::string(100, 'd') / path_from_utf8("Réception 📷 照片");
    ensure_folder(deep);
    state.set_reception_folder(deep);
    const std::string stem(200, 'v');
    const std::string bytes = binary_bytes();

    const auto one = test::http_post_multipart(url("/upload"),
                                               {{"token", TOKEN, {}, false}, {"files[]", bytes, stem + ".mp4", true}});
    ASSERT_EQ(one.status, 200) << one.body << one.error;

    const std::string id = "tranches-longues-0001";
    const std::string sliced(3 * 4096, 's');
    for (std::size_t offset = 0; offset < sliced.size(); offset += 4096) {
        const auto r =
            test::http_post_multipart(url("/upload"), {{"token", TOKEN, {}, false},
                                                       {"upload_id", id, {}, false},
                                                       {"offset", std::to_string(offset), {}, false},
                                                       {"total", std::to_string(sliced.size()), {}, false},
                                                       {"files[]", sliced.substr(offset, 4096), stem + ".jpg", true}});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
        EXPECT_EQ(nlohmann::json::parse(r.body).at("received"), offset + 4096);
    }

    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(deep)) {
        const std::string name = path_to_utf8(e.path().filename());
        found.insert(name.substr(name.size() - 4));
        EXPECT_GT(e.path().native().size(), 300u);
        EXPECT_EQ(name.rfind(stem + "_", 0), 0u) << name;
        // (Read through its extended form: the test's own reader has the classic limit.)
        EXPECT_EQ(read_file(platform::os_path(e.path())), name.ends_with(".mp4") ? bytes : sliced) << name;
    }
    EXPECT_EQ(found, (std::set<std::string>{".mp4", ".jpg"})) << "nothing else, no temporary file left";
}

TEST_F(WindowsServer, ATakenPortIsReportedAsTaken) {
    std::string error;
    EXPECT_FALSE(start(server->port(), &error));
    EXPECT_FALSE(error.empty());
    // The first server still answers.
    EXPECT_EQ(test::http_get(url("/ping")).status, 200);
}

}  // namespace
}  // namespace plovarin
