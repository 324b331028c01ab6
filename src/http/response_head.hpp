#pragma once

#include <string>

#include "http/message.hpp"

namespace uploader::http {

// Appends the status line and the header block of res to out, as sent before its body: the handler's
// fields in their order, then Date (unless set), Content-Length (not for 1xx, 204 and 304) and the
// Connection field that version and close call for. CR and LF inside a value are sent as spaces, so
// no value can start a field or a response of its own.
void AppendResponseHead(std::string& out, const Response& res, unsigned version, bool close);

// True when a response with this status never carries a body.
bool IsBodiless(int status);

}  // namespace uploader::http
