#pragma once

#include <cstdio>
#include <string>

#include "core/error.hpp"

namespace uploader::app {

// -migrate-to: copies the installation's SQLite database (found through -config and -data as at
// start-up) into the empty PostgreSQL database of the URL, then the service can run on it through
// database_url. Writes one line per table and a summary to out; never creates the SQLite file.
Status MigrateTo(const std::string& configFlag, const std::string& dataFlag, const std::string& url, std::FILE* out);

}  // namespace uploader::app
