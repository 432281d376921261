#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/clock.h"
#include "core/shared_state.h"
#include "server/http/http.h"
#include "server/send/previews.h"
#include "server/upload/published_files.h"
#include "server/seen_phones.h"

namespace plovarin {

// Largest request body accepted: 500 MiB.
inline constexpr std::uint64_t MAX_CONTENT_LENGTH = 524288000;

// Files sent in several requests and not finished yet: shared by the requests that carry them.
class SlicedUploads;
std::shared_ptr<SlicedUploads> make_sliced_uploads();

// What the routes need of the application, and nothing more: the token, the shared status and
// folders, the time, the page folder, a way to post a line to the window's log, and word of each file
// received.
struct ServerContext {
    std::string token;
    std::filesystem::path templates_dir;
    SharedState* state = nullptr;
    const Clock* clock = &system_clock();
    std::function<void(std::string)> post_log = [](std::string) {};
    // Told once for each received file, on the request's thread, once it has its final name in
    // `folder`: that name and its size in bytes.
    std::function<void(const std::string& name, std::uint64_t size, const std::filesystem::path& folder)>
        file_received = [](const std::string&, std::uint64_t, const std::filesystem::path&) {};
    std::uint64_t max_body = MAX_CONTENT_LENGTH;
    // Asked before each write of a received file, by the client's file name: an error makes that
    // write fail. Lets tests, which run as root, make a chosen file's write fail; empty in the
    // program.
    std::function<std::error_code(const std::string& client_name)> upload_write_fault;
    // Bytes free for us in a folder, nothing when unknown; empty: the file system's own answer.
    // Lets tests play a full disk.
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> free_space;
    std::shared_ptr<SlicedUploads> sliced_uploads = make_sliced_uploads();
    // The ids of the files published in this run, by the one-request and the sliced uploads.
    std::shared_ptr<PublishedFiles> published_files = std::make_shared<PublishedFiles>();
    // The phones the heartbeat came from; the window's light names the recent ones.
    std::shared_ptr<SeenPhones> phones = std::make_shared<SeenPhones>();
    // Makes the small pictures of `preview=1` and the screen-sized ones of `preview=screen`;
    // without one, no file has a preview. Set before the routes are made.
    PreviewMaker make_preview;
    // What each preview will need of the makers' shared memory, and that memory; no cost: only
    // the count bounds the makers.
    PreviewCost preview_cost;
    std::uint64_t preview_memory = PREVIEW_MEMORY_BUDGET;
    std::size_t preview_cache_bytes = 16 * 1024 * 1024;
    // About a hundred screen-sized pictures: a phone going through a folder back and forth
    // finds the ones it saw.
    std::size_t screen_preview_cache_bytes = 32 * 1024 * 1024;

    // The token rule: the presented value must equal the token exactly.
    bool token_ok(const std::optional<std::string>& presented) const;
    // The token rule on the query's `token`; a request that passes tells its connection.
    bool query_token_ok(const Request& req) const;
};

}  // namespace plovarin
