#pragma once

#include "server/http/router.h"
#include "server/server_context.h"

namespace plovarin {

// The full route table of the transfer server. `ctx` must outlive the router.
Router make_router(const ServerContext& ctx);

// Each part of the server adds its own routes.
void add_page_routes(Router& router, const ServerContext& ctx);    // "/" and "/ping"
void add_send_routes(Router& router, const ServerContext& ctx);    // the send folder: lists, files, ZIP
void add_upload_routes(Router& router, const ServerContext& ctx);  // POST "/upload", "/upload-status"

}  // namespace plovarin
