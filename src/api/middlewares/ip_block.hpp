#pragma once

#include <memory>

#include "http/router.hpp"
#include "services/security_service.hpp"

namespace uploader::api {

// 403 "Zugriff von dieser Adresse ist vorübergehend gesperrt." while the client address is blocked;
// without a security service every request passes.
http::Handler IPBlock(std::shared_ptr<services::SecurityService> security);

}  // namespace uploader::api
