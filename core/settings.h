#pragma once

#include <filesystem>
#include <string>

namespace plovarin {

inline constexpr const char* CONFIG_FILE_NAME = "plovarin_config.json";

struct Folders {
    std::filesystem::path reception_folder;
    std::filesystem::path send_folder;
};

// The settings file: the two folders, remembered between runs.
class SettingsFile {
public:
    // `config_file` is the file to read and write; `home` the user's home folder, under whose
    // Desktop the default folders live.
    SettingsFile(std::filesystem::path config_file, std::filesystem::path home);

    const std::filesystem::path& path() const { return config_file_; }
    Folders defaults() const;

    // Reads the file, repairs it (missing file, bad content, vanished folders fall back to the
    // defaults, which are then created) and writes it back in the current form. Throws
    // std::filesystem::filesystem_error when a default folder can't be created.
    Folders load_config() const;

    // Replaces the file's content. A failure is reported on standard output, never thrown.
    void save_config(const std::filesystem::path& reception, const std::filesystem::path& send) const;

private:
    std::filesystem::path config_file_;
    std::filesystem::path home_;
};

// The file's exact text: 4-space indent, members in order, non-ASCII kept as UTF-8, `eol`
// between lines and none after the closing brace.
std::string settings_text(const std::filesystem::path& reception, const std::filesystem::path& send,
                          const char* eol);

// The line ending the program writes on this system.
const char* native_eol();

}  // namespace plovarin
