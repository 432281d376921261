/*
 * Swaps an upload's hidden file for an empty one, and tells how much disk space is left.
 */
#include "server/upload/sliced_upload.h"

#include "server/server_context.h"
#include "server/upload/received_file.h"

namespace plovarin {

bool start_again(const ServerContext& ctx, SlicedUpload& up, std::error_code& ec) {
    std::filesystem::path temp;
    if (!received_file::create_empty(ctx.state->reception_folder(), temp, ec)) return false;
    // Only after the new file exists: a failed creation returns above with the old path, ranges
    // and writers untouched.
    received_file::discard(up.temp);
    up.temp = temp;
    up.held.clear();
    up.writers.clear();
    return true;
}

std::optional<std::uintmax_t> free_space_of(const ServerContext& ctx, const std::filesystem::path& folder) {
    if (ctx.free_space) return ctx.free_space(folder);
    std::error_code ec;
    const auto info = std::filesystem::space(folder, ec);
    if (ec) return std::nullopt;
    return info.available;
}

}  // namespace plovarin
