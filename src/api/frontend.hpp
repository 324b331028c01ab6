#pragma once

#include <string_view>

#include "http/router.hpp"
#include "web/file_tree.hpp"

namespace uploader::api {

// Serves the web application: the file named by the path, index.html for extension-less names that
// do not exist (single-page fallback), 404 "nicht gefunden" otherwise; sets Cache-Control and Content-Type.
http::Handler serveFrontend(web::FileTree files);

// The Content-Type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view mimeType(std::string_view name);

}  // namespace uploader::api
