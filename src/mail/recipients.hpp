#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace uploader::mail {

// Splits a comma-separated recipient list. Every non-empty piece (trimmed) must be one RFC 5322
// address, bare or with a display name; the pieces are returned as typed, in order.
// Errors: "%q ist keine gültige E-Mail-Adresse", "kein Empfänger angegeben".
Result<std::vector<std::string>> ParseRecipients(std::string_view list);

// Whether text is exactly one RFC 5322 address (as Go's net/mail.ParseAddress accepts it) free of
// control characters other than tab.
bool IsAddress(std::string_view text);

// The bare local-part@domain of one address as written ("Max <max@example.org>" gives
// "max@example.org"), or nothing when IsAddress refuses the text.
std::optional<std::string> EnvelopeAddress(std::string_view text);

}  // namespace uploader::mail
