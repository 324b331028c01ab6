#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "logging/logger.hpp"
#include "services/api_key_service.hpp"
#include "services/auth_service.hpp"
#include "services/notification_service.hpp"
#include "services/report_service.hpp"
#include "services/security_service.hpp"
#include "services/settings_service.hpp"
#include "services/self_service_service.hpp"
#include "services/system_service.hpp"
#include "services/upload_service.hpp"
#include "services/tutorial_service.hpp"
#include "services/user_service.hpp"
#include "upload/handler.hpp"
#include "web/file_tree.hpp"

namespace uploader::api {

// Everything the HTTP application needs from start-up. The application keeps shared references and
// owns none of the services.
struct Deps {
    std::shared_ptr<services::AuthService> Auth;
    std::shared_ptr<services::APIKeyService> APIKeys;
    std::shared_ptr<services::UserService> Users;
    std::shared_ptr<services::TutorialService> Tutorial;
    std::shared_ptr<services::SystemService> System;
    std::shared_ptr<services::UploadService> Uploads;
    std::shared_ptr<services::SelfServiceService> SelfService;
    std::shared_ptr<services::SettingsService> Settings;
    std::shared_ptr<services::SecurityService> Security;
    std::shared_ptr<upload::Handler> Tus;  // absent: no upload routes
    std::shared_ptr<services::ReportService> Reports;  // absent: the report test answers 503
    std::shared_ptr<services::NotificationService> Notifications;  // absent: no notification routes
    std::optional<web::FileTree> FrontendFS;  // absent: no frontend route
    std::shared_ptr<const logging::Logger> Logger;  // absent: the process-wide default logger
    bool AccessLog = true;
    std::int64_t APIKeyRateLimitPerMinute = 0;
    std::int64_t PublicRateLimitPerMinute = 0;
    std::int64_t AuthRateLimitPerMinute = 0;
    bool TrustProxy = false;
    std::string ProxyHeader;
    std::vector<std::string> TrustedProxies;
    std::string PublicBaseURL;
    // GET /metrics; while off it answers 404.
    bool MetricsEnabled = false;
    std::vector<std::string> MetricsAllowedAddresses;
    // Makes each I/O thread's lane (see http::QuickLane); absent: lanes that hold nothing.
    std::function<std::unique_ptr<http::QuickLane>()> QuickLanes;
};

// Builds the application: settings, global middleware, the API routes in order, the /api/v1
// catch-all, the two redirects and the frontend.
std::shared_ptr<http::Application> New(Deps deps);

}  // namespace uploader::api
