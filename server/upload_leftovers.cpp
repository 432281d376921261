#include <system_error>

#include "core/paths.h"
#include "core/platform.h"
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
        // Any name at all may be there: its text never fails, and ours are plain ASCII.
        if (path_to_utf8(it->path().filename()).rfind(prefix, 0) != 0) continue;
        // A folder or a link under the same name is not ours: a link would not even be followed.
        std::error_code rec;
        if (platform::remove_regular_file(it->path(), rec)) ++removed;
    }
    return removed;
}

}  // namespace plovarin
