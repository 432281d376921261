#include "core/settings.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/paths.h"

namespace plovarin {

namespace fs = std::filesystem;

const char* native_eol() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

SettingsFile::SettingsFile(fs::path config_file, fs::path home)
    : config_file_(std::move(config_file)), home_(std::move(home)) {}

Folders SettingsFile::defaults() const {
    const fs::path desktop = home_ / "Desktop";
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

Folders SettingsFile::load_config() const {
    const Folders def = defaults();
    std::error_code ec;
    if (!fs::exists(config_file_, ec)) {
        ensure_folder(def.reception_folder);
        ensure_folder(def.send_folder);
        save_config(def.reception_folder, def.send_folder);
        return def;
    }

    Folders folders;
    bool read_ok = false;
    try {
        std::ifstream in(config_file_, std::ios::binary);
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

        // A folder that is gone (a drive not plugged in, say) falls back to the default.
        if (!exists_here(folders.reception_folder)) {
            ensure_folder(def.reception_folder);
            folders.reception_folder = def.reception_folder;
        }
        if (!exists_here(folders.send_folder)) {
            ensure_folder(def.send_folder);
            folders.send_folder = def.send_folder;
        }
        read_ok = true;
    } catch (const std::exception&) {
        read_ok = false;
    }

    if (!read_ok) {
        ensure_folder(def.reception_folder);
        ensure_folder(def.send_folder);
        folders = def;
    }
    save_config(folders.reception_folder, folders.send_folder);
    return folders;
}

void SettingsFile::save_config(const fs::path& reception, const fs::path& send) const {
    const std::string text = settings_text(reception, send, native_eol());
    // Binary mode: the bytes are exactly the text above, on every system.
    std::ofstream out(config_file_, std::ios::binary | std::ios::trunc);
    std::string error;
    if (!out) {
        error = std::error_code(errno, std::generic_category()).message();
    } else {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
    }
    if (!error.empty()) {
        std::cout << "Erreur lors de la sauvegarde de la config: " << error << std::endl;
    }
}

}  // namespace plovarin
