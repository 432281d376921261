// sanitize_filename() and split_extension() on any bytes a client may send as a file name. The
// result must be usable as is on Windows and Linux, alone and once the upload adds its time
// stamp and a suffix against a taken name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "core/ascii_text.h"
#include "server/filename.h"

namespace {

using plovarin::ascii_lower;

// Windows judges device names on the part before the first dot, whatever the case.
bool is_device_name(std::string_view name) {
    const std::string base = ascii_lower(name.substr(0, name.find('.')));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    return base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

// One path component that both systems accept under exactly this name.
void check_component(std::string_view name) {
    FUZZ_CHECK(name.size() <= 255);
    FUZZ_CHECK(name != "." && name != "..");
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c >= 0x20 && c < 0x7F);  // ASCII, no control character
        FUZZ_CHECK(std::string_view("/\\<>:\"|?*").find(ch) == std::string_view::npos);
    }
    if (!name.empty()) FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
    FUZZ_CHECK(!is_device_name(name));
}

// The extension split is a split: nothing lost, the dot starts the extension.
void check_split(std::string_view name) {
    const auto [stem, ext] = plovarin::split_extension(name);
    FUZZ_CHECK(stem + ext == name);
    if (!ext.empty()) {
        FUZZ_CHECK(ext[0] == '.');
        FUZZ_CHECK(ext.find('.', 1) == std::string::npos);
        FUZZ_CHECK(stem.find_first_not_of('.') != std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = plovarin::fuzz::as_text(data, size);
    check_split(raw);

    const std::string name = plovarin::sanitize_filename(raw);
    check_component(name);
    FUZZ_CHECK(name.size() <= plovarin::MAX_SANITIZED_NAME);
    check_split(name);

    // The longest name an upload can give it: stem_YYYYmmdd_HHMMSS_999.ext.
    const auto [stem, ext] = plovarin::split_extension(name);
    const std::string stored = stem + "_20231114_231320_999" + ext;
    check_component(stored);
    return 0;
}
