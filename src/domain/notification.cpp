/*
 * Turns notified files and deliveries into JSON and computes when a batch is due. The file form of
 * ToJson and NotifiedFilesFromJson use the same four keys, so a key renamed in one must be renamed
 * in the other. BatchDueAt and NextAttemptAt take now as an argument and read no clock, and both
 * give their result in now's offset.
 */
#include "domain/notification.hpp"

#include <algorithm>

namespace uploader::domain {

core::Json ToJson(const NotifiedFile& f) {
    core::Json j = core::Json::object();
    j["path"] = f.Path;
    j["size"] = f.Size;
    j["verified"] = f.Verified;
    j["completed_at"] = core::FormatRFC3339(f.CompletedAt);
    return j;
}

// Lenient reader: input that is no array gives an empty list, items that are no objects are
// skipped, and a missing key leaves an empty, zero or false value.
std::vector<NotifiedFile> NotifiedFilesFromJson(const core::Json& j) {
    std::vector<NotifiedFile> out;
    if (!j.is_array()) return out;
    for (const auto& item : j) {
        if (!item.is_object()) continue;
        NotifiedFile f;
        f.Path = item.value("path", "");
        f.Size = item.value("size", std::int64_t{0});
        f.Verified = item.value("verified", false);
        // A completion time that does not parse leaves CompletedAt at its default; the file is
        // still kept.
        if (auto t = core::ParseTime(item.value("completed_at", ""))) f.CompletedAt = *t;
        out.push_back(std::move(f));
    }
    return out;
}

core::Json ToJson(const NotificationDelivery& d) {
    core::Json j = core::Json::object();
    j["id"] = d.ID;
    j["kind"] = d.Kind;
    j["state"] = d.State;
    j["files"] = d.Files.size();
    j["attempts"] = d.Attempts;
    j["first_at"] = core::FormatRFC3339(d.FirstAt);
    j["due_at"] = core::FormatRFC3339(d.DueAt);
    j["sent_at"] = d.SentAt ? core::Json(core::FormatRFC3339(*d.SentAt)) : core::Json(nullptr);
    j["last_error"] = d.LastError;
    return j;
}

core::Time BatchDueAt(const core::Time& firstAt, const core::Time& now, std::chrono::seconds quiet,
                      std::chrono::seconds maxWait) {
    // With 5 minutes quiet, 30 minutes maxWait and a first file at 10:00, a file at 10:10 gives
    // 10:15, while one at 10:28 gives 10:30 instead of 10:33.
    const core::TimePoint quietEnd = now.at + quiet;
    const core::TimePoint latest = firstAt.at + maxWait;
    return core::Time{std::min(quietEnd, latest), now.offset};
}

std::optional<core::Time> NextAttemptAt(const core::Time& firstAt, const core::Time& now, std::int64_t attempts,
                                        std::chrono::seconds base, std::chrono::seconds giveUpAfter) {
    static constexpr std::int64_t kSteps[] = {1, 5, 15, 60};
    // The clamp keeps the index within the table: attempts 0 and 1 both give 1, 3 gives 15, and 4
    // or more gives 60.
    const std::int64_t factor = kSteps[std::clamp<std::int64_t>(attempts - 1, 0, std::size(kSteps) - 1)];
    const core::TimePoint next = now.at + base * factor;
    // A next attempt exactly at the limit is still allowed.
    if (next > firstAt.at + giveUpAfter) return std::nullopt;
    return core::Time{next, now.offset};
}

}  // namespace uploader::domain
