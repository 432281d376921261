#include <system_error>

#include "core/paths.h"
#include "server/upload.h"

namespace plovarin {

int remove_upload_leftovers(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    const std::string prefix = UPLOAD_TEMP_PREFIX;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (path_to_utf8(it->path().filename()).rfind(prefix, 0) != 0) continue;
        // A folder or a link under the same name is not ours: a link would not even be followed.
        std::error_code sec;
        if (!it->is_symlink(sec) && it->is_regular_file(sec)) {
            std::error_code rec;
            if (fs::remove(it->path(), rec)) ++removed;
        }
    }
    return removed;
}

}  // namespace plovarin
