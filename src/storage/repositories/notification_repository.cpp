// Instants are compared through julianday(), as elsewhere, so rows written under different offsets
// still order as instants. A batch's files are one JSON array, bounded by BatchRules::maxFiles.
#include "storage/repositories/notification_repository.hpp"

namespace uploader::storage {

namespace {

// The order is a contract with deliveryFromRow, which reads by position: id is 0 and last_error is
// 9. A column added in the middle shifts each index after it. file_count is left out because only
// the SQL in AddFile uses it.
constexpr const char* kDeliveryColumns =
    "id, upload_link_id, kind, state, files, attempts, first_at, due_at, sent_at, last_error";

domain::NotificationDelivery deliveryFromRow(const Row& r) {
    domain::NotificationDelivery d;
    d.ID = r.Int(0);
    d.LinkID = r.Int(1);
    d.Kind = r.Text(2);
    d.State = r.Text(3);
    // Text that doesn't parse as JSON leaves Files as a new record has it; the row is still
    // returned and no error is raised.
    if (auto files = core::ParseJSON(r.Text(4))) d.Files = domain::NotifiedFilesFromJson(*files);
    d.Attempts = r.Int(5);
    d.FirstAt = r.Time(6);
    d.DueAt = r.Time(7);
    d.SentAt = r.OptTime(8);
    d.LastError = r.Text(9);
    return d;
}

// Takes the query's Result as it is, so FindDue and Recent can pass db_.Query straight in; a query
// error comes back unchanged and no rows give an empty vector.
Result<std::vector<domain::NotificationDelivery>> deliveries(Result<std::vector<Row>> rows) {
    if (!rows) return fail(rows.error());
    std::vector<domain::NotificationDelivery> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(deliveryFromRow(r));
    return out;
}

std::string filesText(const std::vector<domain::NotifiedFile>& files) {
    core::Json list = core::Json::array();
    for (const auto& f : files) list.push_back(domain::ToJson(f));
    return core::EncodeJSON(list);
}

}  // namespace

Result<domain::LinkNotification> NotificationRepository::Find(std::int64_t linkID) {
    domain::LinkNotification n;
    n.LinkID = linkID;
    auto row = db_.QueryRow(
        "SELECT notify_email, notify_addresses, webhook_url, webhook_secret FROM link_notifications "
        "WHERE upload_link_id = ?",
        {linkID});
    if (!row) return fail(row.error());
    // No saved row is not an error: the caller gets a record with only LinkID set and the rest at
    // its defaults.
    if (!*row) return n;
    n.NotifyEmail = (*row)->Bool(0);
    n.NotifyAddresses = (*row)->Text(1);
    n.WebhookURL = (*row)->Text(2);
    // The key is needed only when a secret is stored, so links without one can be read without a
    // secret box. A secret that can't be opened fails the whole call instead of coming back empty.
    if (const std::string stored = (*row)->Text(3); !stored.empty()) {
        if (!secrets_) return fail(Error("kein schlüssel für gespeicherte geheimnisse"));
        auto plain = secrets_->Open(stored);
        if (!plain) return fail(wrap("webhook-geheimnis", plain.error()));
        n.WebhookSecret = std::move(*plain);
    }
    return n;
}

// Seals the secret first, so a missing key or a failed seal returns before anything is written. An
// empty secret needs no key and is stored as empty text, which also clears one saved earlier.
Status NotificationRepository::Save(const domain::LinkNotification& n) {
    std::string sealed;
    if (!n.WebhookSecret.empty()) {
        if (!secrets_) return fail(Error("kein schlüssel für gespeicherte geheimnisse"));
        auto s = secrets_->Seal(n.WebhookSecret);
        if (!s) return fail(s.error());
        sealed = std::move(*s);
    }
    const core::Time now = core::Now();
    // created_at is missing from the conflict branch, so a second save keeps the first one's stamp
    // and renews updated_at.
    auto r = db_.Exec(
        "INSERT INTO link_notifications (created_at, updated_at, upload_link_id, notify_email, notify_addresses, "
        "webhook_url, webhook_secret) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(upload_link_id) DO UPDATE SET updated_at = excluded.updated_at, "
        "notify_email = excluded.notify_email, notify_addresses = excluded.notify_addresses, "
        "webhook_url = excluded.webhook_url, webhook_secret = excluded.webhook_secret",
        {now, now, n.LinkID, n.NotifyEmail, n.NotifyAddresses, n.WebhookURL, sealed});
    if (!r) return fail(r.error());
    return {};
}

Status NotificationRepository::AddFile(std::int64_t linkID, const char* kind, const domain::NotifiedFile& file,
                                       const core::Time& now, const BatchRules& rules) {
    // The batch is read, extended in memory and written back whole, so both steps must share one
    // transaction. Otherwise two callers could read the same list and the later write would drop
    // the other's file.
    return db_.Transaction([&]() -> Status {
        // With maxFiles 500, a batch holding 499 files still matches and takes one more; at 500 it
        // is passed over and the next file starts a new batch. The full one stays 'collecting'
        // until it is claimed.
        auto row = db_.QueryRow(std::string("SELECT ") + kDeliveryColumns +
                                    " FROM notification_deliveries WHERE upload_link_id = ? AND kind = ? "
                                    "AND state = 'collecting' AND file_count < ? ORDER BY id DESC LIMIT 1",
                                {linkID, kind, static_cast<std::int64_t>(rules.maxFiles)});
        if (!row) return fail(row.error());
        if (!*row) {
            // The first file is also the latest one, so now serves as both instants for
            // BatchDueAt, and file_count starts at 1 to match the one-element list.
            auto id = db_.Insert(
                "INSERT INTO notification_deliveries (created_at, updated_at, upload_link_id, kind, state, files, "
                "file_count, attempts, first_at, due_at) VALUES (?, ?, ?, ?, 'collecting', ?, 1, 0, ?, ?)",
                {now, now, linkID, kind, filesText({file}), now, domain::BatchDueAt(now, now, rules.quiet, rules.maxWait)});
            if (!id) return fail(id.error());
            return {};
        }
        domain::NotificationDelivery d = deliveryFromRow(**row);
        d.Files.push_back(file);
        // file_count is taken from the list just written, so the two stay equal. first_at is not
        // touched: the longest wait is measured from the batch's first file, while the quiet time
        // is measured from now.
        auto r = db_.Exec(
            "UPDATE notification_deliveries SET updated_at = ?, files = ?, file_count = ?, due_at = ? WHERE id = ?",
            {now, filesText(d.Files), static_cast<std::int64_t>(d.Files.size()),
             domain::BatchDueAt(d.FirstAt, now, rules.quiet, rules.maxWait), d.ID});
        if (!r) return fail(r.error());
        return {};
    });
}

// 'sending' is included, so a batch that was claimed but never got an outcome is found again;
// Claim leaves due_at alone, so such a batch is still due. Equal due times are ordered by id.
Result<std::vector<domain::NotificationDelivery>> NotificationRepository::FindDue(const core::Time& now, int limit) {
    return deliveries(db_.Query(std::string("SELECT ") + kDeliveryColumns +
                                    " FROM notification_deliveries WHERE state IN ('collecting', 'sending', 'pending') "
                                    "AND julianday(due_at) <= julianday(?) ORDER BY julianday(due_at), id LIMIT ?",
                                {now, limit}));
}

// The state the batch was read in is part of the WHERE clause. If two callers both read 'pending',
// the first changes one row and gets true, the second matches none and gets false. Once claimed,
// the batch is no longer 'collecting', so AddFile puts later files elsewhere.
Result<bool> NotificationRepository::Claim(const domain::NotificationDelivery& d) {
    auto changed = db_.Exec(
        "UPDATE notification_deliveries SET state = 'sending', updated_at = ? WHERE id = ? AND state = ?",
        {core::Now(), d.ID, d.State});
    if (!changed) return fail(changed.error());
    return *changed == 1;
}

// Writes only the delivery fields, by id and without a check on the current state. The file list,
// file_count and first_at stay as AddFile left them.
Status NotificationRepository::SaveOutcome(const domain::NotificationDelivery& d) {
    auto r = db_.Exec(
        "UPDATE notification_deliveries SET updated_at = ?, state = ?, attempts = ?, due_at = ?, sent_at = ?, "
        "last_error = ? WHERE id = ?",
        {core::Now(), d.State, d.Attempts, d.DueAt, d.SentAt, d.LastError, d.ID});
    if (!r) return fail(r.error());
    return {};
}

Result<std::vector<domain::NotificationDelivery>> NotificationRepository::Recent(std::int64_t linkID, int limit) {
    return deliveries(db_.Query(std::string("SELECT ") + kDeliveryColumns +
                                    " FROM notification_deliveries WHERE upload_link_id = ? ORDER BY id DESC LIMIT ?",
                                {linkID, limit}));
}

// Age is counted from updated_at, which SaveOutcome renews, and not from when the batch was
// created. Batches in other states stay however old they are.
Status NotificationRepository::DeleteEndedBefore(const core::Time& before) {
    auto r = db_.Exec(
        "DELETE FROM notification_deliveries WHERE state IN ('sent', 'failed') AND julianday(updated_at) < julianday(?)",
        {before});
    if (!r) return fail(r.error());
    return {};
}

}  // namespace uploader::storage
