// Every route of the service in one table: which middlewares guard it (IP block, rate limits, login,
// permission), whether it may be answered on the I/O thread, and which controller answers. The tus
// endpoints share one rate limiter, so creating and sending count against the same budget.

#include "api/routes.hpp"

#include "api/controllers/api_key_controller.hpp"
#include "api/controllers/auth_controller.hpp"
#include "api/controllers/link_controller.hpp"
#include "api/controllers/notification_controller.hpp"
#include "api/controllers/self_service_controller.hpp"
#include "api/controllers/security_controller.hpp"
#include "api/controllers/system_controller.hpp"
#include "api/controllers/tutorial_controller.hpp"
#include "api/controllers/user_controller.hpp"
#include "api/errors.hpp"
#include "api/frontend.hpp"
#include "api/middlewares/access_log.hpp"
#include "api/middlewares/auth.hpp"
#include "api/middlewares/ip_block.hpp"
#include "api/middlewares/metrics.hpp"
#include "api/middlewares/rate_limit.hpp"
#include "api/middlewares/security_headers.hpp"
#include "services/link_lookup_cache.hpp"

namespace uploader::api {

namespace {

Status health(http::Context& ctx) { return ctx.JSON(core::Json{{"status", "ok"}}); }

Status unknownEndpoint(http::Context&) { return fail(Error::Status(404, "unbekannter API-Endpunkt")); }

Status toLogin(http::Context& ctx) {
    ctx.Redirect("/#/login", 302);
    return {};
}

// Binds a controller operation to a handler; the controller lives as long as the application.
template <class C>
http::Handler bind(std::shared_ptr<C> controller, Status (C::*op)(http::Context&) const) {
    return [controller = std::move(controller), op](http::Context& ctx) { return ((*controller).*op)(ctx); };
}

}  // namespace

std::shared_ptr<http::Application> New(Deps deps) {
    http::Settings settings;
    settings.name = "Uploader";
    settings.errorHandler = jsonErrorHandler;
    settings.bodyLimit = http::DefaultBodyLimit;
    settings.proxy = http::ProxyTrust::Make(deps.TrustProxy, deps.ProxyHeader, deps.TrustedProxies);
    settings.credentialHeaders = {"X-API-Key", "Authorization"};
    settings.makeQuickLane = deps.QuickLanes;
    auto app = std::make_shared<http::Application>(std::move(settings));

    // Global chain. Exceptions escaping any step are recovered by the application itself (500).
    auto series = std::make_shared<RouteSeries>();
    app->Use(RequestMetrics(series));
    if (deps.AccessLog) app->Use(AccessLog(deps.Logger ? deps.Logger : logging::DefaultShared()));
    app->Use(SecurityHeaders());
    app->Use(APIKeyRateLimit(deps.APIKeyRateLimitPerMinute));
    app->Use(Authenticate(deps.APIKeys, deps.Auth));

    auto api = app->MakeGroup("/api/v1");
    // The liveness answer touches nothing that blocks; it stays fast however busy the workers are.
    api.Get("/health", health).quick = true;
    std::shared_ptr<LinkController> links;
    if (deps.Uploads) {
        links = std::make_shared<LinkController>(deps.Uploads, deps.PublicBaseURL);
        api.Get("/health/storage", bind(links, &LinkController::StorageHealth));
    }
    if (deps.System) {
        auto system = std::make_shared<SystemController>(deps.System);
        api.Get("/system/info", bind(system, &SystemController::Info));
    }
    if (deps.Auth) {
        auto auth = std::make_shared<AuthController>(deps.Auth, deps.Security);
        api.Post("/auth/login", IPBlock(deps.Security), IPRateLimit(deps.AuthRateLimitPerMinute),
                 bind(auth, &AuthController::Login));
        api.Get("/auth/me", RequireAuth(), bind(auth, &AuthController::Me));
    }
    if (deps.SelfService && deps.Uploads) {
        auto publicPages = std::make_shared<PublicController>(deps.SelfService, deps.Uploads, deps.Security);
        api.Post("/self-service/start", IPBlock(deps.Security), IPRateLimit(deps.AuthRateLimitPerMinute),
                 bind(publicPages, &PublicController::Start));
        auto& linkInfo = api.Get("/upload/:token", IPBlock(deps.Security), IPRateLimit(deps.PublicRateLimitPerMinute),
                                 bind(publicPages, &PublicController::LinkInfo));
        // A link that resolves is answered by reading alone, on the I/O thread; any other token may be
        // recorded as a guess (a write that can wait for the database) and goes to a worker.
        linkInfo.quickAnswer = [uploads = deps.Uploads, lookups = std::make_shared<services::LinkLookupCache>(deps.Uploads)](
                                   const http::RouteParams& params, const http::Request&) -> http::Handler {
            const auto token = params.find("token");
            if (token == params.end()) return {};
            auto view = lookups->Resolve(token->second);
            if (!view) return {};
            return [view, limit = uploads->MaxUploadBytes()](http::Context& ctx) {
                return PublicController::LinkInfoOf(ctx, *view, limit);
            };
        };
    }
    if (deps.Tus) {
        // One limiter for both routes, so the collection and the uploads share a client's budget.
        const http::Handler limiterD = IPRateLimit(deps.PublicRateLimitPerMinute);
        const http::Handler endpoint = [tus = deps.Tus, serve = deps.Tus->HTTPHandler()](http::Context& ctx) { return serve(ctx); };
        for (const char* path : {"/upload/tus", "/upload/tus/*"}) {
            api.All(path, IPBlock(deps.Security), limiterD, endpoint).streaming = true;
        }
    }

    // Guarded groups: their permission check runs for every path on or below the prefix, also for
    // paths without a route (which then reach the catch-all). Keep the returned group to add its routes.
    auto linkGroup = api.Sub("/links", RequirePermission("uploads:manage"));
    if (links) {
        linkGroup.Get("", bind(links, &LinkController::List));
        linkGroup.Post("", bind(links, &LinkController::Create));
        linkGroup.Get("/:id", bind(links, &LinkController::Get));
        linkGroup.Get("/:id/files", bind(links, &LinkController::Files));
        linkGroup.Put("/:id", bind(links, &LinkController::Update));
        linkGroup.Put("/:id/active", bind(links, &LinkController::SetActive));
        linkGroup.Delete("/:id", bind(links, &LinkController::Delete));
        linkGroup.Delete("/:id/files", bind(links, &LinkController::PurgeFiles));
        if (deps.Notifications) {
            auto notifications = std::make_shared<NotificationController>(deps.Notifications);
            linkGroup.Get("/:id/notifications", bind(notifications, &NotificationController::Get));
            linkGroup.Put("/:id/notifications", bind(notifications, &NotificationController::Update));
        }
    }
    auto codeGroup = api.Sub("/self-service-codes", RequirePermission("selfservice:manage"));
    if (deps.SelfService && deps.Uploads) {
        auto codes = std::make_shared<SelfServiceController>(deps.SelfService, deps.Uploads);
        codeGroup.Get("", bind(codes, &SelfServiceController::List));
        codeGroup.Post("", bind(codes, &SelfServiceController::Create));
        codeGroup.Put("/:id", bind(codes, &SelfServiceController::Update));
        codeGroup.Delete("/:id", bind(codes, &SelfServiceController::Delete));
    }
    auto security = api.Sub("/security", RequirePermission("security:manage"));
    if (deps.Settings && deps.Security) {
        auto controller = std::make_shared<SecurityController>(deps.Settings, deps.Security, deps.Reports);
        security.Get("/settings", bind(controller, &SecurityController::GetSettings));
        security.Put("/settings", bind(controller, &SecurityController::UpdateSettings));
        security.Get("/blocked", bind(controller, &SecurityController::ListBlocked));
        security.Delete("/blocked/:ip", bind(controller, &SecurityController::Unblock));
        security.Get("/events", bind(controller, &SecurityController::ListEvents));
        security.Post("/report/test", bind(controller, &SecurityController::TestReport));
    }
    if (links) security.Get("/storage", bind(links, &LinkController::StorageOverview));
    if (deps.Users) {
        auto users = std::make_shared<UserController>(deps.Users);
        api.Get("/users", RequirePermission("users:read"), bind(users, &UserController::List));
        api.Get("/users/:id", RequirePermission("users:read"), bind(users, &UserController::Get));
        api.Post("/users", RequirePermission("users:write"), bind(users, &UserController::Create));
        api.Put("/users/:id/roles", RequirePermission("roles:write"), bind(users, &UserController::UpdateRoles));
        api.Delete("/users/:id", RequirePermission("users:write"), bind(users, &UserController::Delete));
        api.Get("/roles", RequirePermission("roles:read"), bind(users, &UserController::ListRoles));
    }
    auto apikeys = api.Sub("/apikeys", RequirePermission("apikeys:manage"));
    if (deps.APIKeys) {
        auto keys = std::make_shared<APIKeyController>(deps.APIKeys);
        apikeys.Get("", bind(keys, &APIKeyController::List));
        apikeys.Post("", bind(keys, &APIKeyController::Create));
        apikeys.Delete("/:id", bind(keys, &APIKeyController::Revoke));
    }
    if (deps.Tutorial) {
        auto tutorial = std::make_shared<TutorialController>(deps.Tutorial);
        api.Get("/tutorial/steps", bind(tutorial, &TutorialController::ListSteps));
        api.Post("/tutorial/steps/:id/complete", RequireAuth(), bind(tutorial, &TutorialController::CompleteStep));
        api.Put("/tutorial/steps/:id", RequirePermission("edit_tutorial"), bind(tutorial, &TutorialController::UpdateStep));
    }

    // Everything else below /api/v1, after the group guards had their say.
    app->Use("/api/v1", {unknownEndpoint});

    app->Get("/admin", toLogin);
    app->Get("/login", toLogin);
    // Always routed, so that while it is off it answers 404 rather than the web interface's page.
    app->Get("/metrics", MetricsEndpoint(deps.MetricsEnabled, deps.MetricsAllowedAddresses));
    if (deps.FrontendFS) app->Get("/*", serveFrontend(*deps.FrontendFS));
    IndexRoutes(*series, *app);
    return app;
}

}  // namespace uploader::api
