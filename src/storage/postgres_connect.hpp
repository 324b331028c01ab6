#pragma once

// Opening a libpq connection the way every part of the service wants it: UTF-8, UTC, a 10 s connect
// limit unless the URL sets one, a 5 s lock wait, and server notices kept out of the output.

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace uploader::storage {

struct PGconnCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnCloser>;

Result<PGconnPtr> ConnectPostgres(const std::string& url);

// The server's message, without the line end libpq appends.
std::string PostgresErrorText(const PGconn* conn);

}  // namespace uploader::storage
