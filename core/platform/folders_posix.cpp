/*
 * Finds the program's folders from procfs, the environment and the password database; the Desktop
 * and the default settings folder are built on the home folder.
 */
#include "core/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace plovarin::platform {

std::filesystem::path executable_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path desktop_dir() { return home_dir() / "Desktop"; }

std::filesystem::path user_settings_root() {
    // Only an absolute path counts, as the XDG specification asks; an empty value fails the same
    // test.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    return home_dir() / ".config";
}

}  // namespace plovarin::platform
