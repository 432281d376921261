#pragma once

// Where the system keeps the user's and the program's folders.

#include <filesystem>

namespace plovarin::platform {

// The running executable's file, and its folder.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

// The user's home folder (the profile folder on Windows).
std::filesystem::path home_dir();

// The Desktop the user sees: on Windows the shell's own (FOLDERID_Desktop), which OneDrive's
// backup or a company policy may have moved out of the profile folder; elsewhere the folder
// "Desktop" of the home folder. Falls back to home_dir()/Desktop when the shell names none.
std::filesystem::path desktop_dir();

// Where the user's own program settings live: %APPDATA% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere. Empty when the system names none.
std::filesystem::path user_settings_root();

}  // namespace plovarin::platform
