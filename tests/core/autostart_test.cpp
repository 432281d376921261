#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/platform/autostart.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// The arguments of an Exec= value as the desktop reads them: the file's string escapes first,
// then the quoting of the Desktop Entry format.
std::vector<std::string> exec_arguments(const std::string& value) {
    std::string line;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            line += value[++i] == '\\' ? '\\' : value[i];
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            line += '%';
            ++i;
        } else {
            line += value[i];
        }
    }
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '\\' && i + 1 < line.size()) {
            arg += line[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any || !arg.empty()) args.push_back(arg);
            arg.clear();
            any = false;
        } else {
            arg += c;
        }
    }
    if (any || !arg.empty()) args.push_back(arg);
    return args;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The user's config folder, pointed at a temporary one for as long as it lives.
class ConfigHome {
public:
    explicit ConfigHome(const fs::path& dir) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        ::setenv("XDG_CONFIG_HOME", path_to_utf8(dir).c_str(), 1);
    }
    ~ConfigHome() {
        if (old_)
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

private:
    std::optional<std::string> old_;
};
#endif

// Set, read back, replaced and removed through the system's own entry (the current user's Run
// key on Windows, an XDG autostart file elsewhere), for programs whose paths need quoting.
TEST(Autostart, SetQueryReplaceAndRemove) {
    const test::TempDir tmp;
    // A name of its own: the real entry of a user running the tests stays as it is.
    const std::string name = "PlovarinTest-" + path_to_utf8(tmp.path().filename());
#ifndef _WIN32
    const ConfigHome home(tmp / "config");
    const fs::path file = tmp / "config" / "autostart" / (lower_ascii(name) + ".desktop");
#endif
    ASSERT_FALSE(platform::autostart_command(name)) << "no entry at first";
    EXPECT_FALSE(platform::remove_autostart(name)) << "removing none is no failure";

    const fs::path programs[] = {
        tmp / "Plovarin" / "plovarin.exe",
        tmp / "Mes programmes" / "Été \"100%\" $HOME `x` \\ é" / "plovarin.exe",
    };
    for (const fs::path& program : programs) {
        SCOPED_TRACE(path_to_utf8(program));
        EXPECT_FALSE(platform::set_autostart(name, program));
        const std::optional<std::string> command = platform::autostart_command(name);
        ASSERT_TRUE(command);
        EXPECT_EQ(*command, platform::autostart_command_for(program));
#ifdef _WIN32
        EXPECT_EQ(*command, "\"" + path_to_utf8(program) + "\" --au-demarrage");
#else
        EXPECT_EQ(exec_arguments(*command), (std::vector<std::string>{path_to_utf8(program), "--au-demarrage"}));
        const std::string text = test::read_file(file);
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nExec=" + *command + "\n"), std::string::npos) << text;
#endif
    }
#ifndef _WIN32
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << "one file, replaced in place";
#endif

    EXPECT_FALSE(platform::remove_autostart(name));
    EXPECT_FALSE(platform::autostart_command(name));
#ifndef _WIN32
    EXPECT_FALSE(fs::exists(file));
#endif
    EXPECT_FALSE(platform::remove_autostart(name));
}

#ifndef _WIN32
// An entry the desktop skips (Hidden=true, what a desktop's settings write to switch one off)
// is no entry; and a folder that can't be made gives its French reason.
TEST(Autostart, HiddenFileIsNoEntryAndFailuresAreTold) {
    const test::TempDir tmp;
    const ConfigHome home(tmp / "config");
    fs::create_directories(tmp / "config" / "autostart");
    test::write_file(tmp / "config" / "autostart" / "plovarin.desktop",
                     "[Desktop Entry]\nType=Application\nExec=plovarin --au-demarrage\nHidden=true\n");
    EXPECT_FALSE(platform::autostart_command("Plovarin"));

    const ConfigHome blocked(tmp / "fichier");
    test::write_file(tmp / "fichier", "not a folder");
    const std::optional<std::string> error = platform::set_autostart("Plovarin", tmp / "plovarin");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "ce n'est pas un dossier");
    EXPECT_FALSE(platform::autostart_command("Plovarin"));
}
#endif

}  // namespace
}  // namespace plovarin
