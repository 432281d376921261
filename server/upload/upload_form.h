#pragma once

#include <memory>

#include "server/http/http.h"
#include "server/server_context.h"

namespace plovarin {

// The body of one POST /upload, read as it arrives: the form's token first, then its file parts,
// each written to a temporary file and published once complete, or the one slice of a file sent
// in several requests (see sliced_uploads.h). finish() gives the answer the route sends.
std::unique_ptr<BodyReceiver> receive_upload_form(const ServerContext& ctx, const Request& req);

// The answer to a request without the right token.
Response upload_refused();

}  // namespace plovarin
