#pragma once

#include <memory>

#include "core/json.hpp"
#include "domain/settings.hpp"
#include "http/router.hpp"
#include "services/report_service.hpp"
#include "services/security_service.hpp"
#include "services/settings_service.hpp"

namespace uploader::api {

// Runtime settings, IP blocks and the security event log (permission security:manage).
class SecurityController {
public:
    SecurityController(std::shared_ptr<services::SettingsService> settings,
                       std::shared_ptr<services::SecurityService> security,
                       std::shared_ptr<services::ReportService> reports = nullptr)
        : settings_(std::move(settings)), security_(std::move(security)), reports_(std::move(reports)) {}

    // GET /api/v1/security/settings
    Status GetSettings(http::Context& ctx) const;
    // PUT /api/v1/security/settings
    Status UpdateSettings(http::Context& ctx) const;
    // GET /api/v1/security/blocked
    Status ListBlocked(http::Context& ctx) const;
    // DELETE /api/v1/security/blocked/:ip
    Status Unblock(http::Context& ctx) const;
    // GET /api/v1/security/events?limit=n
    Status ListEvents(http::Context& ctx) const;
    // POST /api/v1/security/report/test, optionally with the values of the settings form
    Status TestReport(http::Context& ctx) const;

private:
    std::shared_ptr<services::SettingsService> settings_;
    std::shared_ptr<services::SecurityService> security_;
    std::shared_ptr<services::ReportService> reports_;
};

// The settings as answered: every public field, then whether each password is stored. The passwords
// themselves never appear.
core::Json SettingsResponse(const domain::Settings& s);

// The value of a query parameter (first occurrence, percent-decoded), or nothing.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace uploader::api
