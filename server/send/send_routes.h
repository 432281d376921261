#pragma once

#include "server/http/http.h"
#include "server/send/previews.h"
#include "server/server_context.h"

namespace plovarin {

// The send folder's routes, each a request in and its answer out (add_send_routes in routes.h
// puts them in the route table). All take the token in the query, else 403.

// GET /list-files and /list-pc-files: the send folder's pictures and videos, in the folder's own
// order, each with its size, type, modification time and version; an ETag, so an unchanged
// folder costs a 304.
Response list_files(const ServerContext& ctx, const Request& req);

// GET /download/<path:filename> and /download-pc-file/<path:filename>: one file of the send
// folder (`req.param`), with byte ranges and validators; its previews through `previews` when
// the query asks for one.
Response download(const ServerContext& ctx, Previews& previews, const Request& req);

// GET /download-all: the send folder's pictures and videos in one ZIP made as it is sent.
Response download_all(const ServerContext& ctx, const Request& req);

}  // namespace plovarin
