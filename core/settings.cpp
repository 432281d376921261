#include "core/settings.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/error_text.h"
#include "core/paths.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"

namespace plovarin {

namespace fs = std::filesystem;

const char* native_eol() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

SettingsFile::SettingsFile(fs::path config_file, fs::path home, fs::path desktop, fs::path read_from)
    : config_file_(std::move(config_file)),
      home_(std::move(home)),
      desktop_(std::move(desktop)),
      read_from_(read_from.empty() ? config_file_ : std::move(read_from)) {}

Folders SettingsFile::defaults() const {
    const fs::path desktop = desktop_.empty() ? home_ / "Desktop" : desktop_;
    return {desktop / "Photos_Mobile", desktop / "Envoi_Mobile"};
}

std::string settings_text(const fs::path& reception, const fs::path& send, const char* eol) {
    nlohmann::ordered_json obj;
    obj["reception_folder"] = path_to_utf8(reception);
    obj["sending_dir"] = path_to_utf8(send);
    // dump() puts a raw line feed only between structural lines (one inside a value is
    // escaped), so swapping them for the platform's ending is safe.
    const std::string text = obj.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    if (std::string_view(eol) == "\n") return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            out += eol;
        else
            out += c;
    }
    return out;
}

namespace {

// A member counts only when it holds text; any other value is treated as an absent key.
std::optional<fs::path> text_member(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return path_from_utf8(it->get_ref<const std::string&>());
}

bool exists_here(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

}  // namespace

Folders SettingsFile::load_config(LoadReport* report) const {
    const Folders def = defaults();
    LoadReport local;
    LoadReport& out = report ? *report : local;
    std::error_code ec;
    if (!fs::exists(read_from_, ec)) {
        ensure_folder(def.reception_folder);
        ensure_folder(def.send_folder);
        out.save_error = save_config(def.reception_folder, def.send_folder);
        return def;
    }

    Folders folders;
    std::vector<ReplacedFolder> replaced;
    bool read_ok = false;
    try {
        std::ifstream in(read_from_, std::ios::binary);
        if (!in) throw std::runtime_error("unreadable");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("unreadable");
        // The JSON reader would skip a byte-order mark silently; the file is written without
        // one, so a file that has one is not ours and gets replaced.
        if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) throw std::runtime_error("bom");
        const nlohmann::json obj = nlohmann::json::parse(text);
        if (!obj.is_object()) throw std::runtime_error("not an object");

        folders.reception_folder = text_member(obj, "reception_folder").value_or(def.reception_folder);
        auto send = text_member(obj, "sending_dir");
        if (!send) send = text_member(obj, "send_folder");
        folders.send_folder = send.value_or(def.send_folder);

        auto settle = [&](fs::path& folder, const fs::path& fallback, bool reception) {
            // A folder that is gone (a drive not plugged in, say) falls back to the default, which
            // takes its place in the file: the user is told, as the choice is lost.
            if (!exists_here(folder)) {
                ensure_folder(fallback);
                if (!folder.empty() && folder != fallback) replaced.push_back({reception, folder, fallback, {}, true});
                folder = fallback;
                return;
            }
            // Something that is there but is no folder (a file under that name) can't take
            // files either: this run uses the default, and says so, rather than not starting.
            try {
                ensure_folder(folder);
            } catch (const fs::filesystem_error& e) {
                ensure_folder(fallback);
                replaced.push_back({reception, folder, fallback, error_text(e.code())});
                folder = fallback;
            }
        };
        settle(folders.reception_folder, def.reception_folder, true);
        settle(folders.send_folder, def.send_folder, false);
        read_ok = true;
    } catch (const std::exception&) {
        read_ok = false;
    }

    if (!read_ok) {
        ensure_folder(def.reception_folder);
        ensure_folder(def.send_folder);
        folders = def;
        replaced.clear();
    }
    out.replaced = std::move(replaced);
    out.save_error = save_config(folders.reception_folder, folders.send_folder);
    return folders;
}

std::optional<std::string> SettingsFile::save_config(const fs::path& reception, const fs::path& send) const {
    const std::string text = settings_text(reception, send, native_eol());
    // Truncating the file and writing it again would leave it empty or cut if the program
    // stopped in between, and both folders would be lost: the new text goes to a file of its
    // own, which takes the old one's place only once it is on the disk.
    fs::path temp = config_file_;
    temp += ".tmp";
    std::error_code ec;
    fs::remove(temp, ec);  // left by a save that was cut short
    ec.clear();
    // Platform descriptors write in binary: the bytes are exactly the text above, on every system.
    const int fd = platform::create_new_file(temp, ec);
    bool ok = fd >= 0 && platform::write_all(fd, text.data(), text.size(), ec) && platform::flush_file(fd, ec);
    if (fd >= 0) {
        std::error_code close_ec;
        if (!platform::close_file(fd, close_ec) && ok) {
            ok = false;
            ec = close_ec;
        }
    }
    if (ok) ok = platform::replace_file(temp, config_file_, ec);
    if (ok) return std::nullopt;

    std::error_code ignored;
    if (fd >= 0) fs::remove(temp, ignored);
    const std::string error = error_text(ec);
    std::cout << "Erreur lors de la sauvegarde de la config: " << error << std::endl;
    return error;
}

fs::path settings_folder(const fs::path& program_folder, const fs::path& user_folder) {
    if (user_folder.empty() || platform::folder_accepts_new_files(program_folder)) return program_folder;
    std::error_code ec;
    fs::create_directories(user_folder, ec);
    // Neither place takes files: the program's folder, where the save failure is then reported.
    if (!fs::is_directory(user_folder, ec)) return program_folder;
    return user_folder;
}

SettingsPlace settings_place(const fs::path& program_folder, const fs::path& user_folder) {
    const fs::path folder = settings_folder(program_folder, user_folder);
    SettingsPlace place;
    place.write_to = folder / CONFIG_FILE_NAME;
    place.read_from = place.write_to;
    if (folder == program_folder) return place;
    const fs::path beside = program_folder / CONFIG_FILE_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(beside, ec)) return place;
    place.beside_read_only = true;
    const auto beside_time = fs::last_write_time(beside, ec);
    if (ec) return place;
    const auto saved_time = fs::last_write_time(place.write_to, ec);
    if (ec || beside_time > saved_time) place.read_from = beside;
    return place;
}

}  // namespace plovarin
