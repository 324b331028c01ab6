#pragma once

// Tells a link's owner about newly completed files: by mail and by a signed webhook, one message per
// batch once the link has been quiet for a while. Batches live in the database, so a restart resumes
// them; a failed delivery is tried again with growing pauses for a day, then given up and logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "domain/notification.hpp"
#include "domain/upload.hpp"
#include "logging/logger.hpp"
#include "services/report_service.hpp"

namespace uploader::storage {
class NotificationRepository;
class UploadLinkRepository;
class UserRepository;
}  // namespace uploader::storage

namespace uploader::services {

class SettingsService;

// Posts a signed webhook body; notify::WebhookClient in production.
using WebhookPoster = std::function<Status(const std::string& url, const std::string& body, const std::string& secret,
                                           std::int64_t deliveryID, std::stop_token stop)>;

struct NotificationOptions {
    std::chrono::seconds quiet{300};
    std::chrono::seconds maxWait{3600};
    std::chrono::seconds retryBase{60};
    std::chrono::seconds giveUpAfter{24 * 3600};
    // Addresses (host, port) of the service itself, which a webhook may not point at.
    std::vector<std::pair<std::string, int>> self;
};

// A change of a link's notification settings; a field without a value keeps the stored one.
struct NotificationChange {
    std::optional<bool> notifyEmail;
    std::optional<std::string> notifyAddresses;
    std::optional<std::string> webhookURL;
    bool rotateSecret = false;
};

struct NotificationView {
    domain::LinkNotification settings;
    std::string defaultAddress;  // the creator's address, "" when none is known
    std::vector<domain::NotificationDelivery> deliveries;  // newest first
    std::string newSecret;  // only in the answer of the change that made it
};

core::Json ToJson(const NotificationView& v);

class NotificationService {
public:
    NotificationService(std::shared_ptr<storage::NotificationRepository> repo,
                        std::shared_ptr<storage::UploadLinkRepository> links,
                        std::shared_ptr<storage::UserRepository> users, std::shared_ptr<SettingsService> settings,
                        std::shared_ptr<const logging::Logger> logger, NotificationOptions options, MailSender mail = {},
                        WebhookPoster webhook = {});

    // ErrLinkInvalid for an unknown link.
    Result<NotificationView> Get(std::int64_t linkID);
    // Validates and stores the change; a first webhook URL or rotateSecret makes a new secret, returned
    // once. Rule violations are ValidationErrors.
    Result<NotificationView> Update(std::int64_t linkID, const NotificationChange& change);

    // Adds a completed file to the link's batches; failures are logged, never returned to the upload.
    void FileCompleted(const domain::UploadedFile& file);
    // Delivers every batch that is due; each outcome is logged. Old ended batches are removed.
    void DeliverDue(std::stop_token stop, const core::Time& now);

private:
    Result<std::string> creatorAddress(const domain::UploadLink& link);
    Status deliver(std::stop_token stop, const domain::NotificationDelivery& d);
    Status sendMail(std::stop_token stop, const domain::NotificationDelivery& d, const domain::UploadLink& link,
                    const domain::LinkNotification& n);
    Status checkWebhookURL(const std::string& url) const;

    std::shared_ptr<storage::NotificationRepository> repo_;
    std::shared_ptr<storage::UploadLinkRepository> links_;
    std::shared_ptr<storage::UserRepository> users_;
    std::shared_ptr<SettingsService> settings_;
    std::shared_ptr<const logging::Logger> logger_;
    NotificationOptions options_;
    MailSender mail_;
    WebhookPoster webhook_;
};

// The mail about a batch: subject and body.
std::pair<std::string, std::string> NotificationMail(const domain::UploadLink& link,
                                                     const std::vector<domain::NotifiedFile>& files);
// The webhook body about a batch.
std::string WebhookBody(std::int64_t deliveryID, const domain::UploadLink& link,
                        const std::vector<domain::NotifiedFile>& files);

}  // namespace uploader::services
