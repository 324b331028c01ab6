#pragma once

#include "core/error.hpp"

namespace uploader::api {

// The HTTP status a handler's failure answers with: its status error's, 500 for any other failure, and
// 0 when it did not fail (the response then carries the status).
inline int failureStatus(const Status& result) {
    if (result) return 0;
    const Error* withStatus = findStatus(result.error());
    return withStatus ? withStatus->status() : 500;
}

}  // namespace uploader::api
