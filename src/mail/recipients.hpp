#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace uploader::mail {

// Splits a comma-separated recipient list. Every non-empty piece (trimmed) must be one RFC 5322
// address, bare or with a display name; the pieces are returned as typed, in order.
// Errors: "%q ist keine gültige E-Mail-Adresse", "kein Empfänger angegeben".
Result<std::vector<std::string>> ParseRecipients(std::string_view list);

// Whether text is exactly one RFC 5322 address (as Go's net/mail.ParseAddress accepts it).
bool IsAddress(std::string_view text);

}  // namespace uploader::mail
