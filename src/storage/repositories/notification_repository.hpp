#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/secret_box.hpp"
#include "domain/notification.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// How batches grow: the quiet time after each file, the longest a batch waits, and its size bound.
struct BatchRules {
    std::chrono::seconds quiet{300};
    std::chrono::seconds maxWait{3600};
    std::size_t maxFiles = 500;
};

// Link notification settings (the webhook secret sealed with the secret box) and the delivery batches.
class NotificationRepository {
public:
    NotificationRepository(Database& db, std::shared_ptr<const core::SecretBox> secrets)
        : db_(db), secrets_(std::move(secrets)) {}

    // The link's settings; all off when none were saved.
    Result<domain::LinkNotification> Find(std::int64_t linkID);
    // Inserts or replaces the link's settings.
    Status Save(const domain::LinkNotification& n);

    // Adds the file to the link's collecting batch of that kind, or starts one when there is none or it
    // is full, and moves the batch's due time by the rules.
    Status AddFile(std::int64_t linkID, const char* kind, const domain::NotifiedFile& file, const core::Time& now,
                   const BatchRules& rules);
    // Batches that are not done and whose due time has come, earliest first.
    Result<std::vector<domain::NotificationDelivery>> FindDue(const core::Time& now, int limit);
    // Moves a batch from the state it was read in to "sending"; false when it changed meanwhile.
    Result<bool> Claim(const domain::NotificationDelivery& d);
    // Stores state, attempts, due time, sent time and last error of the batch.
    Status SaveOutcome(const domain::NotificationDelivery& d);
    // The link's batches, newest first.
    Result<std::vector<domain::NotificationDelivery>> Recent(std::int64_t linkID, int limit);
    // Removes batches that ended (sent or failed) before the instant.
    Status DeleteEndedBefore(const core::Time& before);

private:
    Database& db_;
    std::shared_ptr<const core::SecretBox> secrets_;
};

}  // namespace uploader::storage
