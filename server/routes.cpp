/*
 * Fills one router from three route groups, whose order is match order.
 */
#include "server/routes.h"

namespace plovarin {

Router make_router(const ServerContext& ctx) {
    Router router;
    add_page_routes(router, ctx);
    add_send_routes(router, ctx);
    add_upload_routes(router, ctx);
    return router;
}

}  // namespace plovarin
