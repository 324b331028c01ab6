#pragma once

// What a link's owner is told when files arrive: the link's notification settings and the batches of
// completed files waiting for, or done with, delivery.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

inline constexpr const char* NotifyMail = "mail";
inline constexpr const char* NotifyWebhook = "webhook";

// A batch still takes files (collecting), is being delivered (sending), waits for its next attempt
// (pending), or is done for good (sent, failed).
inline constexpr const char* DeliveryCollecting = "collecting";
inline constexpr const char* DeliverySending = "sending";
inline constexpr const char* DeliveryPending = "pending";
inline constexpr const char* DeliverySent = "sent";
inline constexpr const char* DeliveryFailed = "failed";

struct LinkNotification {
    std::int64_t LinkID = 0;
    bool NotifyEmail = false;
    std::string NotifyAddresses;  // comma-separated; empty: the link creator's address
    std::string WebhookURL;       // empty: no webhook
    std::string WebhookSecret;    // plain; stored encrypted
};

struct NotifiedFile {
    std::string Path;
    std::int64_t Size = 0;
    bool Verified = false;
    core::Time CompletedAt;
};

struct NotificationDelivery {
    std::int64_t ID = 0;
    std::int64_t LinkID = 0;
    std::string Kind;
    std::string State;
    std::vector<NotifiedFile> Files;
    std::int64_t Attempts = 0;
    core::Time FirstAt;  // when the first file joined
    core::Time DueAt;
    std::optional<core::Time> SentAt;
    std::string LastError;
};

core::Json ToJson(const NotifiedFile& f);
std::vector<NotifiedFile> NotifiedFilesFromJson(const core::Json& j);
// The list form for staff: the files only as their number.
core::Json ToJson(const NotificationDelivery& d);

// When a batch becomes due once a file joined at now: after the quiet time, but never later than
// maxWait after its first file, so a link that never falls quiet still hears.
core::Time BatchDueAt(const core::Time& firstAt, const core::Time& now, std::chrono::seconds quiet,
                      std::chrono::seconds maxWait);

// The next attempt after `attempts` failed ones: base times 1, 5, 15, then 60 for every further one;
// nothing once that would lie more than giveUpAfter past firstAt.
std::optional<core::Time> NextAttemptAt(const core::Time& firstAt, const core::Time& now, std::int64_t attempts,
                                        std::chrono::seconds base, std::chrono::seconds giveUpAfter);

}  // namespace uploader::domain
