#pragma once

#include <filesystem>
#include <memory>

#include "server/http.h"
#include "server/server_context.h"

namespace plovarin {

// Received files are written under this prefix in the reception folder until they are complete;
// the dot hides them from the phone's user and from a file manager's default view.
inline constexpr const char* UPLOAD_TEMP_PREFIX = ".plovarin-upload-";

// POST /upload: a multipart body with the form field `token` first, then one `files[]` part per
// file. Each file is streamed into a temporary file and published under
// stem_YYYYmmdd_HHMMSS.ext once complete, never replacing an existing file.
std::unique_ptr<BodyReceiver> upload(const ServerContext& ctx, const Request& req);

// Removes the temporary files an upload left in `folder` when the program was killed or the
// machine stopped mid-transfer: only regular files under our own prefix, nothing else. Returns
// how many were removed; failures are skipped.
int remove_upload_leftovers(const std::filesystem::path& folder);

}  // namespace plovarin
