/*
 * Refuses a request with 403 before the rest of the chain runs while the security service reports
 * its client address as blocked.
 */
#include "api/middlewares/ip_block.hpp"

namespace uploader::api {

http::Handler IPBlock(std::shared_ptr<services::SecurityService> security) {
    return [security = std::move(security)](http::Context& ctx) -> Status {
        if (security && security->IsBlocked(ctx.req.clientIP)) {
            return fail(Error::Status(403, "Zugriff von dieser Adresse ist vorübergehend gesperrt."));
        }
        return ctx.Next();
    };
}

}  // namespace uploader::api
