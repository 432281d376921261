/*
 * Keeps the session entry as a desktop file below the user's settings root. Writing, reading and
 * removing share autostart_file for the location, so a given name leads all three to the same
 * file. The command is built by autostart_command_for and written as it stands; the reader hands
 * back the text after Exec= with its escapes still in place, so the two can be compared as plain
 * strings.
 */
#include "core/platform/autostart.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error_text.h"
#include "core/paths.h"
#include "core/platform/folders.h"

namespace plovarin::platform {

namespace {

namespace fs = std::filesystem;

// Only ASCII letters are lowered, so the bytes of a UTF-8 name outside that range pass through
// unchanged.
fs::path autostart_file(const std::string& name) {
    std::string stem = name;
    for (char& c : stem)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return user_settings_root() / "autostart" / (stem + ".desktop");
}

// One argument of an Exec= line: inside double quotes, '"', '`', '$' and '\' take a backslash;
// then, the line being a string of the file, each backslash is written twice, and '%' (a field
// code) as "%%".
std::string exec_argument(const std::string& text) {
    // Two passes, in this order: the second must also double the backslashes the first one added.
    // A path /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; a single backslash in the path
    // ends up as four.
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (const char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

std::string failure(int err) { return error_text(std::error_code(err, std::generic_category())); }

}  // namespace

std::string autostart_command_for(const fs::path& program) {
    return exec_argument(path_to_utf8(program)) + " " + AUTOSTART_ARGUMENT;
}

std::optional<std::string> autostart_command(const std::string& name) {
    std::ifstream in(autostart_file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::string line, exec;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Other groups of the file may hold an Exec= of their own, so lines count only while
            // the last header seen is this one.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        if (line == "Hidden=true") return std::nullopt;
        // rfind with position 0 tests the prefix alone. A later Exec= replaces an earlier one, and
        // an entry without one gives an empty string rather than none.
        if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    }
    return exec;
}

std::optional<std::string> set_autostart(const std::string& name, const fs::path& program) {
    const std::string path = path_to_utf8(program);
    // A line break would end the Exec= line early and turn the rest of the path into lines of
    // their own in the file.
    if (path.find_first_of("\r\n") != std::string::npos)
        return std::string("le chemin du programme contient un saut de ligne");
    const fs::path file = autostart_file(name);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return error_text(ec);
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" << name << "\n"
         << "Exec=" << autostart_command_for(program) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Written beside it, then put in its place: the desktop never reads half a file.
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return failure(errno);
        out << text.str();
        // Buffered text may reach the file only here, so a full disk can show up at the close
        // rather than at the write above.
        out.close();
        if (!out) {
            // Kept before the removal, whose own system calls may change errno.
            const int err = errno;
            fs::remove(temporary, ec);
            return failure(err);
        }
    }
    fs::rename(temporary, file, ec);
    if (ec) {
        // A separate code, so that the clean-up doesn't overwrite the rename's error, which is the
        // one returned.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return error_text(ec);
    }
    return std::nullopt;
}

std::optional<std::string> remove_autostart(const std::string& name) {
    std::error_code ec;
    fs::remove(autostart_file(name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return error_text(ec);
    return std::nullopt;
}

}  // namespace plovarin::platform
