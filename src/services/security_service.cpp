// Abuse detection: failed passwords and guessed links are counted per address within a window; past a
// threshold the address is blocked locally and/or reported to CrowdSec in the background. Block lookups
// read a published map that is replaced whole, never changed; writes mark it stale.
#include "services/security_service.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/net.hpp"
#include "core/panic.hpp"
#include "crowdsec/client.hpp"
#include "logging/language.hpp"
#include "metrics/registry.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/security_repository.hpp"

namespace uploader::services {

namespace {

using BlockMap = std::map<std::string, core::TimePoint, std::less<>>;

constexpr auto kCacheLifetime = std::chrono::seconds(15);
constexpr auto kReportDeadline = std::chrono::seconds(15);
constexpr const char* kKindBlocked = "blocked";
constexpr const char* kKindReported = "reported";
constexpr const char* kKindUnblocked = "unblocked";

// IPv4 in dotted decimal or IPv6 with an optional zone; no port, no brackets.
bool validClientIP(std::string_view text) {
    const auto percent = text.find('%');
    if (percent == std::string_view::npos) return core::ParseIP(text).has_value();
    const std::string_view addr = text.substr(0, percent);
    if (percent + 1 >= text.size() || addr.find(':') == std::string_view::npos) return false;
    return core::ParseIP(addr).has_value();
}

// Minutes from a settings value; huge values are capped at about a century so that instants and
// durations cannot overflow.
std::chrono::minutes cappedMinutes(std::int64_t n) {
    constexpr std::int64_t kMax = 100LL * 366 * 24 * 60;
    return std::chrono::minutes(std::min(n, kMax));
}

// The end of a block as "lokal gesperrt bis" shows it: local time, whole seconds.
std::string wholeSecondsLocal(core::TimePoint at) {
    return core::FormatRFC3339(core::InLocal(std::chrono::floor<std::chrono::seconds>(at)));
}

}  // namespace

struct SecurityService::State {
    std::shared_ptr<storage::SecurityRepository> repo;
    std::shared_ptr<SettingsService> settings;
    std::shared_ptr<crowdsec::Client> crowdsec;
    std::shared_ptr<const logging::Logger> logger;

    // Guards blocked and blockedUntil only; a published map is never changed.
    std::shared_mutex mu;
    std::shared_ptr<const BlockMap> blocked = std::make_shared<const BlockMap>();
    core::TimePoint blockedUntil{};  // zero: stale
    std::uint64_t invalidations = 0;  // a refresh that overlapped one may hold rows from before it
    std::uint64_t publishedAt = 0;    // invalidations when the published rows began to be read

    Status refreshBlockCache();
    void invalidateBlockCache();
    void escalate(const domain::Settings& s, const std::string& ip, const std::string& reason);
    // Whether the address is in the published map (fresh or not) and its block end has not come.
    std::pair<bool, bool> lookup(const std::string& ip, core::TimePoint now);
};

std::pair<bool, bool> SecurityService::State::lookup(const std::string& ip, core::TimePoint now) {
    std::shared_lock lock(mu);
    const bool fresh = now < blockedUntil;
    const auto it = blocked->find(ip);
    return {fresh, it != blocked->end() && now < it->second};
}

Status SecurityService::State::refreshBlockCache() {
    std::uint64_t seen = 0;
    {
        std::shared_lock lock(mu);
        seen = invalidations;
    }
    auto rows = repo->FindBlocked();
    if (!rows) return fail(rows.error());
    auto fresh = std::make_shared<BlockMap>();
    for (const auto& b : *rows) (*fresh)[b.IP] = b.ExpiresAt.at;
    std::unique_lock lock(mu);
    // Rows read after those published replace them even when a block or unblock landed meanwhile
    // (the lookup that asked answers from them), but then only as stale: as fresh they could hide it
    // for a whole cache lifetime, so the next lookup reads again.
    if (seen < publishedAt) return {};
    blocked = std::move(fresh);
    publishedAt = seen;
    if (invalidations == seen) blockedUntil = core::Now().at + kCacheLifetime;
    return {};
}

void SecurityService::State::invalidateBlockCache() {
    std::unique_lock lock(mu);
    ++invalidations;
    blockedUntil = core::TimePoint{};
}

SecurityService::SecurityService(std::shared_ptr<storage::SecurityRepository> repo,
                                 std::shared_ptr<SettingsService> settings, std::shared_ptr<crowdsec::Client> crowdsec,
                                 std::shared_ptr<const logging::Logger> logger)
    : state_(std::make_unique<State>()) {
    state_->repo = std::move(repo);
    state_->settings = std::move(settings);
    state_->crowdsec = std::move(crowdsec);
    state_->logger = logger ? std::move(logger) : logging::DefaultShared();
    // Each kind is shown from zero on, so that a rate over the first event is right.
    for (const char* kind : {KindBadPassword, KindLinkGuess}) metrics::Global().abuseEvents.Inc(kind, 0);
}

SecurityService::~SecurityService() = default;

void SecurityService::ForgetBlocks() { state_->invalidateBlockCache(); }

bool SecurityService::IsBlocked(const std::string& ip) {
    auto s = state_->settings->Get();
    if (!s || !s->LocalBlockEnabled) return false;
    const auto [fresh, blocked] = state_->lookup(ip, core::Now().at);
    if (fresh) return blocked;
    if (auto r = state_->refreshBlockCache(); !r) {
        state_->logger->Error(logging::T("could not load blocked IPs", "Gesperrte IPs nicht ladbar"),
                              {{"error", r.error()}});
        return false;
    }
    return state_->lookup(ip, core::Now().at).second;
}

void SecurityService::RecordFailure(const std::string& ip, const std::string& kind, const std::string& detail) {
    if (ip.empty()) return;
    State& st = *state_;
    if (!validClientIP(ip)) {
        st.logger->Warn(logging::T("abuse event with invalid client IP discarded",
                                   "Missbrauchsereignis mit ungueltiger Client-IP verworfen"),
                        {{"value", ip}});
        return;
    }
    auto s = st.settings->Get();
    if (!s) {
        st.logger->Error(logging::T("abuse detection settings unreadable",
                                    "Einstellungen fuer Missbrauchserkennung nicht lesbar"),
                         {{"error", s.error()}});
        return;
    }
    if (auto r = st.repo->InsertEvent(ip, kind, detail); !r) {
        st.logger->Error(logging::T("could not store security event", "Sicherheitsereignis nicht speicherbar"),
                         {{"error", r.error()}, {"ip", ip}});
        return;
    }
    // The label comes from the fixed kinds, never from the caller's text.
    metrics::Global().abuseEvents.Inc(kind == KindLinkGuess ? KindLinkGuess : kind == KindBadPassword ? KindBadPassword : "other");
    const std::int64_t threshold = kind == KindLinkGuess ? s->MaxLinkGuesses : s->MaxPasswordAttempts;
    if (threshold < 1) return;

    core::Time since = core::Now();
    since.at -= cappedMinutes(s->AbuseWindowMinutes);
    auto count = st.repo->CountEvents(ip, kind, since);
    if (!count) {
        st.logger->Error(logging::T("could not count security events", "Sicherheitsereignisse nicht zaehlbar"),
                         {{"error", count.error()}, {"ip", ip}});
        return;
    }
    if (*count < threshold) return;
    // An address reported within the window is not escalated again; a failed count counts as none.
    if (auto reported = st.repo->CountEvents(ip, kKindReported, since); reported && *reported >= 1) return;

    st.escalate(*s, ip, fmt::format("uploader: {} x {} in {} Minuten", *count, kind, s->AbuseWindowMinutes));
}

void SecurityService::State::escalate(const domain::Settings& s, const std::string& ip, const std::string& reason) {
    logger->Warn(logging::T("abuse detected", "Missbrauch erkannt"),
                 {{"ip", ip}, {"reason", reason}, {"crowdsec", s.CrowdSecEnabled}, {"local_block", s.LocalBlockEnabled}});

    if (s.LocalBlockEnabled) {
        const std::int64_t minutes = s.LocalBlockMinutes > 0 ? s.LocalBlockMinutes : 60;
        core::Time until = core::Now();
        until.at += cappedMinutes(minutes);
        if (auto r = repo->Block(ip, reason, until); !r) {
            logger->Error(logging::T("local block failed", "Lokale Sperre fehlgeschlagen"),
                          {{"error", r.error()}, {"ip", ip}});
        } else {
            invalidateBlockCache();
            metrics::Global().addressesBlocked.Inc();
            (void)repo->InsertEvent(ip, kKindBlocked, "lokal gesperrt bis " + wholeSecondsLocal(until.at));
        }
    }

    if (!s.CrowdSecEnabled || !crowdsec) return;
    crowdsec::Config cfg;
    cfg.LAPIURL = s.CrowdSecLAPIURL;
    cfg.MachineID = s.CrowdSecMachineID;
    cfg.Password = s.CrowdSecMachinePassword;
    cfg.Scenario = s.CrowdSecScenario;
    cfg.BanDuration = cappedMinutes(s.CrowdSecBanMinutes);
    const std::int64_t banMinutes = s.CrowdSecBanMinutes;

    // The report runs on its own; the request does not wait for it. It holds its own references, so it
    // may outlive the service.
    auto task = [client = crowdsec, repo = repo, logger = logger, ip, reason, cfg, banMinutes] {
        try {
            const auto deadline = std::chrono::steady_clock::now() + kReportDeadline;
            if (auto r = client->ReportBan(deadline, ip, reason, cfg); !r) {
                logger->Error(logging::T("reporting to CrowdSec failed", "Meldung an CrowdSec fehlgeschlagen"),
                              {{"error", r.error()}, {"ip", ip}});
                return;
            }
            logger->Info(logging::T("IP reported to CrowdSec", "IP an CrowdSec gemeldet"),
                         {{"ip", ip}, {"ban_minutes", banMinutes}});
            (void)repo->InsertEvent(ip, kKindReported, "an CrowdSec gemeldet: " + reason);
        } catch (...) {
            logger->Error(logging::T("recovered from panic while reporting to CrowdSec",
                                     "Panik beim Melden an CrowdSec abgefangen"),
                          {{"reason", core::DescribeCurrentException()},
                           {"stack", core::StackTrace()}});
        }
    };
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::exception& e) {
        logger->Error(logging::T("reporting to CrowdSec failed", "Meldung an CrowdSec fehlgeschlagen"),
                      {{"error", Error(e.what())}, {"ip", ip}});
    }
}

Status SecurityService::Unblock(const std::string& ip) {
    if (auto r = state_->repo->Unblock(ip); !r) {
        if (is(r.error(), ErrNotFound)) return fail(ErrNotBlocked);
        return r;
    }
    state_->invalidateBlockCache();
    (void)state_->repo->InsertEvent(ip, kKindUnblocked, "sperre vom admin aufgehoben");
    return {};
}

void SecurityService::Cleanup(std::chrono::seconds retention) {
    State& st = *state_;
    if (auto r = st.repo->PurgeExpiredBlocks(); !r) {
        st.logger->Error(logging::T("could not clean up expired blocks", "Abgelaufene Sperren nicht aufraeumbar"),
                         {{"error", r.error()}});
    }
    core::Time before = core::Now();
    before.at -= retention;
    if (auto r = st.repo->PurgeEventsBefore(before); !r) {
        st.logger->Error(logging::T("could not clean up old security log", "Altes Sicherheitsprotokoll nicht aufraeumbar"),
                         {{"error", r.error()}});
    }
    st.invalidateBlockCache();
}

Result<std::vector<domain::BlockedIP>> SecurityService::ListBlocked() { return state_->repo->FindBlocked(); }

Result<std::vector<domain::SecurityEvent>> SecurityService::ListEvents(std::int64_t limit) {
    return state_->repo->FindEvents(limit);
}

}  // namespace uploader::services
