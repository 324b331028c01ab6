// Start-up: config and environment, logger, database (migrations, seed), repositories and services,
// background tasks, routes and the server, then systemd readiness and the watchdog. Signals are blocked
// before the first thread starts; every way out of Run stops the background tasks before they are joined.
#include "app/run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <curl/curl.h>

#include "api/routes.hpp"
#include "app/background.hpp"
#include "app/cluster.hpp"
#include "app/database_lane.hpp"
#include "app/file_limit.hpp"
#include "app/paths.hpp"
#include "app/signals.hpp"
#include "app/storage_metrics.hpp"
#include "config/config.hpp"
#include "core/secret_box.hpp"
#include "core/text.hpp"
#include "crowdsec/client.hpp"
#include "health/notifier.hpp"
#include "health/watchdog.hpp"
#include "http/server.hpp"
#include "logging/language.hpp"
#include "logging/logger.hpp"
#include "notify/webhook.hpp"
#include "services/api_key_service.hpp"
#include "services/auth_service.hpp"
#include "services/notification_service.hpp"
#include "services/report_service.hpp"
#include "services/security_service.hpp"
#include "services/self_service_service.hpp"
#include "services/settings_service.hpp"
#include "services/system_service.hpp"
#include "services/tutorial_service.hpp"
#include "services/upload_service.hpp"
#include "services/user_service.hpp"
#include "storage/repositories/api_key_repository.hpp"
#include "storage/repositories/notification_repository.hpp"
#include "storage/repositories/role_repository.hpp"
#include "storage/repositories/security_repository.hpp"
#include "storage/repositories/self_service_repository.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/repositories/tutorial_repository.hpp"
#include "storage/repositories/upload_link_repository.hpp"
#include "storage/repositories/user_repository.hpp"
#include "storage/advisory_lock.hpp"
#include "storage/migrations/update_runner.hpp"
#include "storage/storage.hpp"
#include "upload/expiry.hpp"
#include "upload/handler.hpp"
#include "version/build_info.hpp"
#include "web/file_tree.hpp"

namespace uploader::app {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Status applyEnvironment(config::Config& cfg) {
    if (const std::string host = env("UPLOADER_HOST"); !host.empty()) cfg.host = host;
    if (const std::string port = env("UPLOADER_PORT"); !port.empty()) {
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
            return fail("ungültiger UPLOADER_PORT: " + core::Quote(port));
        }
        cfg.port = value;
    }
    return {};
}

// Security events are kept this long; expired blocks go at every clean-up.
constexpr std::chrono::seconds kSecurityRetention{30LL * 24 * 60 * 60};

// Requests stop of the background tasks on every way out of Run, before their threads are joined.
struct StopOnExit {
    std::stop_source& source;
    ~StopOnExit() { source.request_stop(); }
};

// How often an instance checks that the background role is still taken; another instance takes it over
// within this time once its holder stops.
constexpr std::chrono::seconds kElectionPeriod{10};

// How long a starting instance waits while another one upgrades the shared database.
constexpr std::chrono::minutes kStartupLockWait{10};

// A database file that does not exist yet marks a first installation; ":memory:" never does.
bool isNewDatabaseFile(const std::string& dbPath) {
    if (dbPath == ":memory:") return false;
    struct stat st {};
    return ::stat(dbPath.c_str(), &st) != 0 && errno == ENOENT;
}

// A first installation: a new SQLite file, or a PostgreSQL database without the service's tables.
Result<bool> isFreshInstall(storage::Database& db, bool newFile) {
    if (db.Kind() != storage::Dialect::Postgres) return newFile;
    auto columns = storage::TableColumns(db, "users");
    if (!columns) return fail(columns.error());
    return columns->empty();
}

// PostgreSQL when database_url is set, else the SQLite file.
Result<std::shared_ptr<storage::Database>> openDatabase(const config::Config& cfg, const std::string& dbPath) {
    if (cfg.database_url.empty()) return storage::Open(dbPath);
    return storage::OpenPostgres(cfg.database_url);
}

// The service's own addresses, which no webhook may point at: the listen address and the public one.
services::NotificationOptions notificationOptions(const config::Config& cfg) {
    services::NotificationOptions o;
    o.quiet = std::chrono::seconds(cfg.notification_quiet_seconds);
    o.retryBase = std::chrono::seconds(cfg.notification_retry_seconds);
    o.self.emplace_back(cfg.host, static_cast<int>(cfg.port));
    if (!cfg.public_base_url.empty()) {
        if (auto target = notify::ParseWebhookURL(cfg.public_base_url)) o.self.emplace_back(target->host, target->port);
    }
    return o;
}

// Due batches are looked for twice per quiet time or retry pause, at least every 30 seconds.
std::chrono::nanoseconds notificationPoll(const config::Config& cfg) {
    const auto shortest = std::min(cfg.notification_quiet_seconds, cfg.notification_retry_seconds);
    return std::chrono::milliseconds(std::clamp<std::int64_t>(shortest * 500, 500, 30000));
}

}  // namespace

Status Run(const std::string& configFlag, const std::string& dataFlag, bool debug) {
    // Before any thread exists, so that only the signal task ever sees SIGINT and SIGTERM.
    BlockStopSignals();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto dataDir = ResolveDataDir(dataFlag, env("UPLOADER_DATA"));
    if (!dataDir) return fail(dataDir.error());

    const std::string configPath = !configFlag.empty() ? configFlag : JoinIfRelative(*dataDir, "config.json");
    auto loaded = config::LoadFrom(configPath);
    if (!loaded) return fail(loaded.error());
    config::Config cfg = *loaded;
    if (auto r = applyEnvironment(cfg); !r) return r;

    auto logger = logging::Setup(cfg.log_level, debug);

    const std::string dbPath = DatabasePath(*dataDir, cfg.database_path);
    const bool newFile = cfg.database_url.empty() && isNewDatabaseFile(dbPath);
    auto db = openDatabase(cfg, dbPath);
    if (!db) return fail(db.error());
    // Instances that start together upgrade and seed a shared database one after the other.
    auto prepared = storage::WithSessionLock(**db, storage::kStartupLock, kStartupLockWait, [&]() -> Status {
        auto fresh = isFreshInstall(**db, newFile);
        if (!fresh) return fail(fresh.error());
        if (auto r = storage::Migrate(**db); !r) return r;
        if (auto r = storage::migrations::RunUpdateMigrations(**db, VersionFilePath(dbPath), *fresh, *logger); !r) return r;
        return storage::Seed(**db, {cfg.admin_initial_password, cfg.demo_mode});
    });
    if (!prepared) return prepared;

    // Passwords for outside services are stored encrypted with a key kept beside the database.
    auto secrets = core::SecretBox::FromKeyFile(JoinIfRelative(*dataDir, "secret.key"));
    auto userRepo = std::make_shared<storage::UserRepository>(**db);
    auto roleRepo = std::make_shared<storage::RoleRepository>(**db);
    auto apiKeyRepo = std::make_shared<storage::APIKeyRepository>(**db);
    auto tutorialRepo = std::make_shared<storage::TutorialRepository>(**db);
    auto settingsRepo = std::make_shared<storage::SettingsRepository>(**db, secrets);
    auto securityRepo = std::make_shared<storage::SecurityRepository>(**db);
    auto linkRepo = std::make_shared<storage::UploadLinkRepository>(**db);
    auto codeRepo = std::make_shared<storage::SelfServiceRepository>(**db);

    auto auth = services::AuthService::Create(userRepo, cfg.jwt_secret, cfg.AccessTokenTTL());
    if (!auth) return fail(auth.error());
    auto users = std::make_shared<services::UserService>(userRepo, roleRepo);
    auto apiKeys = std::make_shared<services::APIKeyService>(apiKeyRepo);
    auto tutorial = std::make_shared<services::TutorialService>(tutorialRepo);
    auto system = std::make_shared<services::SystemService>();
    auto settings = std::make_shared<services::SettingsService>(settingsRepo);
    auto uploads = std::make_shared<services::UploadService>(linkRepo, settings);
    auto selfService = services::SelfServiceService::Create(codeRepo, uploads);
    if (!selfService) return fail(selfService.error());
    auto crowdsecClient = std::make_shared<crowdsec::Client>();
    auto security = std::make_shared<services::SecurityService>(securityRepo, settings, crowdsecClient, logger);

    // Instances on one PostgreSQL database share upload locks and cache changes; one of them runs the
    // background tasks.
    std::unique_ptr<Cluster> cluster;
    if (!cfg.database_url.empty()) {
        cluster = std::make_unique<Cluster>(cfg.database_url, Cluster::Caches{*db, settings, security}, logger);
        cluster->Elect();
    }
    const auto leads = [c = cluster.get()] { return c == nullptr || c->Leads(); };

    std::stop_source cancel;
    std::jthread electionTask;
    if (cluster) {
        electionTask = StartPeriodicTask(
            cancel.get_token(), kElectionPeriod, kElectionPeriod, [c = cluster.get()] { c->Elect(); },
            logging::T("recovered from panic in election task", "Panik bei der Wahl der Hintergrund-Instanz abgefangen"),
            logger);
    }
    if (leads()) security->Cleanup(kSecurityRetention);
    std::jthread cleanupTask = StartPeriodicTask(
        cancel.get_token(), std::chrono::hours(1), std::chrono::hours(1),
        [security, leads] {
            if (leads()) security->Cleanup(kSecurityRetention);
        },
        logging::T("recovered from panic in cleanup task", "Panik beim Aufraeumen abgefangen"), logger);
    auto reports = std::make_shared<services::ReportService>(linkRepo, settings, logger);
    std::jthread reportTask = StartPeriodicTask(
        cancel.get_token(), std::chrono::nanoseconds(0), std::chrono::minutes(5),
        [reports, leads, stop = cancel.get_token()] {
            if (leads()) reports->CheckAndSend(mail::Context{{}, stop}, core::Now());
        },
        logging::T("recovered from panic in report task", "Panik im Berichts-Task abgefangen"), logger);
    auto notifications = std::make_shared<services::NotificationService>(
        std::make_shared<storage::NotificationRepository>(**db, secrets), linkRepo, userRepo, settings, logger,
        notificationOptions(cfg));
    uploads->SetCompletionListener([notifications](const domain::UploadedFile& f) { notifications->FileCompleted(f); });
    std::jthread notificationTask = StartPeriodicTask(
        cancel.get_token(), std::chrono::seconds(1), notificationPoll(cfg),
        [notifications, leads, stop = cancel.get_token()] {
            if (leads()) notifications->DeliverDue(stop, core::Now());
        },
        logging::T("recovered from panic in notification task", "Panik im Benachrichtigungs-Task abgefangen"), logger);
    const StopOnExit stopTasks{cancel};

    // Changes of the limit after start-up reach only the admission rules, not this first check.
    auto startSettings = settings->Get();
    upload::Deps uploadDeps;
    uploadDeps.Uploads = uploads;
    uploadDeps.Settings = settings;
    uploadDeps.Security = security;
    uploadDeps.StagingDir = JoinIfRelative(*dataDir, cfg.tus_staging_dir);
    AddStorageCollector(metrics::Global(), uploadDeps.StagingDir, settings);
    uploadDeps.BasePath = "/api/v1/upload/tus/";
    uploadDeps.PublicBaseURL = cfg.public_base_url;
    uploadDeps.MaxUploadBytes = startSettings ? startSettings->MaxUploadBytes : 0;
    uploadDeps.Logger = logger;
    if (cluster) uploadDeps.SharedLock = cluster->UploadLock();
    auto tus = upload::Handler::New(std::move(uploadDeps));
    if (!tus) return fail(tus.error());
    // The server owns the upload endpoint from here on and outlives the clean-up task below.
    upload::Handler* staging = tus->get();
    uploads->SetStagingUsage([staging] {
        const upload::StagingUsage u = staging->Usage();
        services::StagingUsage out{u.uploads, u.bytes, std::nullopt};
        if (u.oldest) {
            out.oldest = core::InLocal(core::TimePoint(std::chrono::duration_cast<core::Nanoseconds>(u.oldest->time_since_epoch())));
        }
        return out;
    });

    auto frontend = web::FileTree::Embedded().Sub("dist");
    if (!frontend) return fail(frontend.error());

    api::Deps deps;
    deps.Auth = *auth;
    deps.APIKeys = apiKeys;
    deps.Users = users;
    deps.Tutorial = tutorial;
    deps.System = system;
    deps.Uploads = uploads;
    deps.SelfService = *selfService;
    deps.Settings = settings;
    deps.Security = security;
    deps.Tus = std::move(*tus);
    deps.Reports = reports;
    deps.Notifications = notifications;
    deps.FrontendFS = *frontend;
    deps.Logger = logger;
    deps.AccessLog = cfg.access_log;
    deps.APIKeyRateLimitPerMinute = cfg.api_key_rate_limit_per_minute;
    deps.PublicRateLimitPerMinute = cfg.public_rate_limit_per_minute;
    deps.AuthRateLimitPerMinute = cfg.auth_rate_limit_per_minute;
    deps.TrustProxy = cfg.trust_proxy;
    deps.ProxyHeader = cfg.proxy_header;
    deps.TrustedProxies = cfg.trusted_proxies;
    deps.PublicBaseURL = cfg.public_base_url;
    deps.MetricsEnabled = cfg.metrics_enabled;
    deps.MetricsAllowedAddresses = cfg.metrics_allowed_addresses;
    deps.QuickLanes = [database = *db, logger] { return NewDatabaseLane(database, *logger); };
    http::ServerLimits limits;
    limits.maxConnections = ConnectionCap(RaiseOpenFileLimit());
    limits.maxConnectionsPerAddress = static_cast<int>(std::min<std::int64_t>(cfg.max_connections_per_ip, limits.maxConnections));
    limits.onAddressFull = [logger](std::string_view address, int cap) {
        logger->Warn(logging::T("too many connections from one address", "Zu viele Verbindungen von einer Adresse"),
                     {{"ip", std::string(address)}, {"limit", std::to_string(cap)}});
    };
    http::Server server(api::New(std::move(deps)), limits);
    // Abandoned uploads: at start and hourly. Declared after the server, so it ends before the endpoint does.
    std::jthread stagingTask = StartPeriodicTask(
        cancel.get_token(), std::chrono::nanoseconds(0), std::chrono::hours(1),
        [staging, leads, stop = cancel.get_token()] {
            if (leads()) staging->CleanUpStaging(stop);
        },
        logging::T("recovered from panic in staging clean-up", "Panik beim Aufraeumen des Staging abgefangen"), logger);
    const StopOnExit stopStagingTask{cancel};

    const health::Notifier notifier(env("NOTIFY_SOCKET"));
    std::jthread signalTask = StartSignalTask(cancel.get_token(), [&] {
        logger->Info(logging::T("shutting down", "Beende Dienst ..."));
        (void)notifier.Stopping();
        cancel.request_stop();
        server.Shutdown();
    });

    logger->Info(logging::T("uploader started", "Uploader gestartet"),
                 {{"version", version::Combined()}, {"address", "http://" + cfg.Address()}, {"log_level", cfg.log_level}});

    const int port = static_cast<int>(cfg.port);
    std::jthread watchdog;
    auto database = *db;
    const auto result = server.Listen(cfg.host, port, [&](const std::string&) {
        if (auto r = notifier.Ready(); !r) {
            logger->Warn(logging::T("failed to signal readiness to systemd", "Bereitmeldung an systemd fehlgeschlagen"),
                         {{"error", r.error()}});
        }
        (void)notifier.Status(std::string(logging::T("ready", "Bereit")) + " - " + version::Combined());
        watchdog = health::startWatchdog(
            cancel.get_token(), notifier, [database](std::chrono::milliseconds t) { return database->Ping(t); }, port,
            logger);
    });
    cancel.request_stop();
    return result;
}

}  // namespace uploader::app
