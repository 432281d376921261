#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plovarin {

inline constexpr const char* CONFIG_FILE_NAME = "plovarin_config.json";

struct Folders {
    std::filesystem::path reception_folder;
    std::filesystem::path send_folder;
};

// A saved folder that could not serve (gone with a drive that is not plugged in, or a file
// standing in its place) and that load_config replaced by its default.
struct ReplacedFolder {
    bool reception = true;  // false: the send folder
    std::filesystem::path saved;
    std::filesystem::path used;
    std::string reason;    // the system's text; empty when missing
    bool missing = false;  // nothing at all under the saved path
};

// What load_config has to tell beyond the folders, for the window's log.
struct LoadReport {
    std::vector<ReplacedFolder> replaced;
    std::optional<std::string> save_error;  // as save_config returns it
};

// The settings file: the two folders, remembered between runs.
class SettingsFile {
public:
    // `config_file` is the file to read and write; `home` the user's home folder, under whose
    // Desktop the default folders live, unless `desktop` names the Desktop itself (the shell's
    // own, wherever it was moved). `read_from`, when given, is read at start instead of
    // `config_file` (a file beside a program whose folder can't be written); saves always go to
    // `config_file`.
    SettingsFile(std::filesystem::path config_file, std::filesystem::path home, std::filesystem::path desktop = {},
                 std::filesystem::path read_from = {});

    const std::filesystem::path& path() const { return config_file_; }
    const std::filesystem::path& read_path() const { return read_from_; }
    Folders defaults() const;

    // Reads the file, repairs it (missing file, bad content, vanished folders and paths that
    // are no folder fall back to the defaults, which are then created) and writes it back in
    // the current form. Throws std::filesystem::filesystem_error when a default folder can't
    // be created.
    Folders load_config(LoadReport* report = nullptr) const;

    // Replaces the file's content in one step (a new file beside it, flushed, then renamed
    // over it), so a save cut short leaves the previous file whole. A failure is reported on
    // standard output and returned as the line's text, never thrown.
    std::optional<std::string> save_config(const std::filesystem::path& reception,
                                           const std::filesystem::path& send) const;

private:
    std::filesystem::path config_file_;
    std::filesystem::path home_;
    std::filesystem::path desktop_;
    std::filesystem::path read_from_;
};

// The file's exact text: 4-space indent, members in order, non-ASCII kept as UTF-8, `eol`
// between lines and none after the closing brace.
std::string settings_text(const std::filesystem::path& reception, const std::filesystem::path& send,
                          const char* eol);

// The folder of the settings file: the program's own folder when a file can be made there (a
// copy run from a folder the user owns), otherwise `user_folder` (the user's application-data
// folder; made if missing), where a program installed under Program Files keeps its settings
// and finds them again at the next start.
std::filesystem::path settings_folder(const std::filesystem::path& program_folder,
                                      const std::filesystem::path& user_folder);

// Where the settings are read at start and saved.
struct SettingsPlace {
    std::filesystem::path read_from;
    std::filesystem::path write_to;
    // The program's folder takes no file but holds a settings file of its own (a portable copy
    // in a read-only folder): the user is told where the settings go instead.
    bool beside_read_only = false;
};

// Saves go to settings_folder(). A program whose folder takes no file still reads the file
// beside it, when there is one, unless the file in the user's folder was written since (the
// folders chosen in a run after it).
SettingsPlace settings_place(const std::filesystem::path& program_folder, const std::filesystem::path& user_folder);

// The line ending the program writes on this system.
const char* native_eol();

}  // namespace plovarin
