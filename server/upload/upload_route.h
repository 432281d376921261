#pragma once

#include <memory>

#include "server/http/http.h"
#include "server/upload/received_file.h"
#include "server/server_context.h"

namespace plovarin {

// POST /upload: a multipart body with the form field `token` first, then one `files[]` part per
// file. Each file is streamed into a temporary file, flushed to the disk, and published under
// stem_YYYYmmdd_HHMMSS.ext once complete, in the reception folder of that moment, never
// replacing an existing file. Files that could not be saved are named in the answer's `errors`.
//
// A large file may come in slices, one request each: the fields `upload_id` (16 to 64 of
// A-Z a-z 0-9 - _, made by the client), `offset` and `total` (in bytes) before a single `files[]`
// part (see sliced_uploads.h). Every answer tells the bytes held as `received` (409 for a slice
// elsewhere, 200 for one already held, 507 when the disk can't take the file), and the file is
// published as above when its last byte arrives.
std::unique_ptr<BodyReceiver> upload(const ServerContext& ctx, const Request& req);

// Gives up a few of the files sent in slices that have had no slice for a day, and removes
// their bytes. Uploads call it themselves; the heartbeat too.
void remove_stale_uploads(const ServerContext& ctx);

}  // namespace plovarin
