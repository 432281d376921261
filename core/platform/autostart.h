#pragma once

// Starting the program when the user opens a session: the system's own per-user entry for it.
// The entry itself is the setting; nothing of it is kept elsewhere.

#include <filesystem>
#include <optional>
#include <string>

namespace plovarin::platform {

// What the entry passes to the program, by which a copy knows it was started with the session.
inline constexpr const char* AUTOSTART_ARGUMENT = "--au-demarrage";

// The entry is found by `name`: on Windows the value of that name in the current user's Run key
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run); elsewhere the XDG autostart file
// `<user_settings_root()>/autostart/<name in lower case>.desktop`.

// The command the entry runs, as the system holds it (the Run value, the file's Exec= line);
// none when there is no entry (or an XDG file marked Hidden, which the desktop skips).
std::optional<std::string> autostart_command(const std::string& name);

// Makes the entry, or replaces it, so that the session starts `program` with
// AUTOSTART_ARGUMENT. The failure's text (French) when it could not be written.
std::optional<std::string> set_autostart(const std::string& name, const std::filesystem::path& program);

// Removes the entry; there being none is no failure. The failure's text (French) otherwise.
std::optional<std::string> remove_autostart(const std::string& name);

// The command set_autostart writes for `program`, as autostart_command then reads it back: the
// program's path quoted, a space, AUTOSTART_ARGUMENT (in an XDG file, quoted and escaped as
// the Desktop Entry format wants).
std::string autostart_command_for(const std::filesystem::path& program);

}  // namespace plovarin::platform
