#pragma once

#include <string>

#include "core/error.hpp"
#include "domain/settings.hpp"

namespace uploader::services {

// The longest an abandoned upload may be kept: one year.
inline constexpr std::int64_t kMaxUploadExpiryHours = 8760;

// Checks a change against the rules of the settings and applies it to the stored row: settings
// that change with SettingsChange::Set take the sent value (text trimmed), SetUnlessEmpty ones
// (passwords among them) only a non-empty one, Never ones keep theirs. The rules run in a fixed
// order and the first one broken is reported as a ValidationError; row stays as it was then.
Status ApplyChange(domain::Settings& row, domain::Settings change);

// The port and encryption rules of the SMTP settings; the test mail applies them to unsaved values too.
Status ValidateSMTPPort(std::int64_t port);
Status ValidateSMTPSecurity(const std::string& security);

// The checks of a CrowdSec LAPI URL: a well-formed URL, https anywhere, plain http only to localhost.
Status ValidateLAPIURL(const std::string& url);

}  // namespace uploader::services
