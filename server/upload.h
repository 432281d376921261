#pragma once

#include <filesystem>
#include <memory>

#include "server/http/http.h"
#include "server/server_context.h"

namespace plovarin {

// Received files are written under this prefix in the reception folder until they are complete;
// they are hidden meanwhile from a file manager's default view (by the leading dot on Linux, by
// the hidden attribute on Windows, where a dot hides nothing).
inline constexpr const char* UPLOAD_TEMP_PREFIX = ".plovarin-upload-";

// POST /upload: a multipart body with the form field `token` first, then one `files[]` part per
// file. Each file is streamed into a temporary file, flushed to the disk, and published under
// stem_YYYYmmdd_HHMMSS.ext once complete, never replacing an existing file.
//
// A large file may come in slices, one request each: the fields `upload_id` (16 to 64 of
// A-Z a-z 0-9 - _, made by the client), `offset` and `total` (in bytes) before a single `files[]`
// part. A slice is appended only at the offset held; every answer tells that offset as
// `received` (409 for a slice elsewhere, 200 for one already held, 507 when the disk can't take
// the file), and the file is published as above when its last byte arrives.
std::unique_ptr<BodyReceiver> upload(const ServerContext& ctx, const Request& req);

// Gives up files sent in slices that have had no slice for a day, and removes their bytes.
// Uploads call it themselves; the heartbeat may too.
void remove_stale_uploads(const ServerContext& ctx);

// Removes the temporary files an upload left in `folder` when the program was killed or the
// machine stopped mid-transfer: only regular files under our own prefix, nothing else. Returns
// how many were removed; failures are skipped.
int remove_upload_leftovers(const std::filesystem::path& folder);

}  // namespace plovarin
