#pragma once

#include <string>

#include "domain/settings.hpp"
#include "services/settings_service.hpp"

namespace uploader::test {

// Stores a settings change with the new passwords given apart from the record; empty ones keep the stored ones.
inline Result<domain::Settings> UpdateSettings(services::SettingsService& service, domain::Settings change,
                                               std::string crowdSecPassword, std::string smtpPassword) {
    change.CrowdSecMachinePassword = std::move(crowdSecPassword);
    change.SMTPPassword = std::move(smtpPassword);
    return service.Update(change);
}

}  // namespace uploader::test
