#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.hpp"
#include "core/sentinels.hpp"
#include "core/time.hpp"
#include "domain/security.hpp"
#include "logging/logger.hpp"

namespace uploader::crowdsec {
class Client;
}
namespace uploader::storage {
class SecurityRepository;
}

namespace uploader::services {

class SettingsService;

// Failure kinds and their details, as recorded by the public entry points.
inline constexpr const char* KindBadPassword = "bad_password";
inline constexpr const char* KindLinkGuess = "link_guess";
inline constexpr const char* DetailAdminLogin = "fehlgeschlagene admin-anmeldung";
inline constexpr const char* DetailStartPassword = "falsches passwort auf der startseite";
inline constexpr const char* DetailUnknownLink = "zugriff auf unbekannten upload-link";
inline constexpr const char* DetailUnknownUploadToken = "unbekannter upload-token beim datei-anmelden";

// Counts failed guesses per client address, blocks offenders locally and reports them to CrowdSec.
class SecurityService {
public:
    SecurityService(std::shared_ptr<storage::SecurityRepository> repo, std::shared_ptr<SettingsService> settings,
                    std::shared_ptr<crowdsec::Client> crowdsec, std::shared_ptr<const logging::Logger> logger);
    ~SecurityService();

    // Whether requests from this address are refused now; fails open.
    bool IsBlocked(const std::string& ip);
    // Records one failure and escalates when due; never fails, every problem is logged.
    void RecordFailure(const std::string& ip, const std::string& kind, const std::string& detail);
    // Lifts a block; ErrNotBlocked when there is none.
    Status Unblock(const std::string& ip);
    // Deletes expired blocks and events older than the retention.
    void Cleanup(std::chrono::seconds retention);
    // Another instance changed the blocks: the next lookup reads them anew.
    void ForgetBlocks();

    Result<std::vector<domain::BlockedIP>> ListBlocked();
    Result<std::vector<domain::SecurityEvent>> ListEvents(std::int64_t limit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace uploader::services
