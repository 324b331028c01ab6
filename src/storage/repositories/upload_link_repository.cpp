// Upload links and their file records. An unfinished record is deleted only if the same statement still
// finds it unfinished, so a record completed meanwhile stays; every write is counted by the database
// handle, so a cached read can tell it is stale.
#include "storage/repositories/upload_link_repository.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace uploader::storage {

namespace {

// Shared by the SELECTs that feed linkFrom. Since linkFrom reads by name, the order is free, but
// each name it asks for must be listed here.
constexpr const char* kLinkColumns =
    "id, created_at, updated_at, token, label, target_dir, expires_at, source, uploader_name, created_by_id, "
    "self_service_code_id, active, note";

// The same agreement with fileFrom: a field read there needs its column here.
constexpr const char* kFileColumns =
    "id, created_at, updated_at, upload_link_id, relative_path, size, status, tus_id, completed_at, checksum, "
    "server_checksum, checksum_verified, tus_metadata, tus_parts, placed_path";

domain::UploadLink linkFrom(const Row& row) {
    domain::UploadLink l;
    l.ID = row.Int("id");
    l.CreatedAt = row.Time("created_at");
    l.UpdatedAt = row.Time("updated_at");
    l.Token = row.Text("token");
    l.Label = row.Text("label");
    l.TargetDir = row.Text("target_dir");
    l.ExpiresAt = row.Time("expires_at");
    l.Source = row.Text("source");
    l.UploaderName = row.Text("uploader_name");
    // The two owner references are read as optional values, so a link without a creating user or
    // without a self-service code stays distinct from one that refers to id 0.
    l.CreatedByID = row.OptInt("created_by_id");
    l.SelfServiceCodeID = row.OptInt("self_service_code_id");
    l.Active = row.Bool("active");
    l.Note = row.Text("note");
    return l;
}

domain::UploadedFile fileFrom(const Row& row) {
    domain::UploadedFile f;
    f.ID = row.Int("id");
    f.CreatedAt = row.Time("created_at");
    f.UpdatedAt = row.Time("updated_at");
    f.UploadLinkID = row.Int("upload_link_id");
    f.RelativePath = row.Text("relative_path");
    f.Size = row.Int("size");
    f.Status = row.Text("status");
    f.TusID = row.Text("tus_id");
    // Optional because a record has no completion time until MarkFileComplete writes one, unless
    // CreateFile was given one.
    f.CompletedAt = row.OptTime("completed_at");
    f.Checksum = row.Text("checksum");
    f.ServerChecksum = row.Text("server_checksum");
    f.ChecksumVerified = row.Bool("checksum_verified");
    f.TusMetadata = row.Text("tus_metadata");
    f.TusParts = row.Text("tus_parts");
    f.PlacedPath = row.Text("placed_path");
    return f;
}

// Takes the whole query result, so finders can hand over the outcome of Query directly. An error
// passes through unchanged, and no rows gives an empty vector rather than ErrNotFound.
Result<std::vector<domain::UploadLink>> links(Result<std::vector<Row>> rows) {
    if (!rows) return fail(rows.error());
    std::vector<domain::UploadLink> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(linkFrom(row));
    return out;
}

// Single-row counterpart of links: the error from Get reaches the caller as it is.
Result<domain::UploadLink> oneLink(Result<Row> row) {
    if (!row) return fail(row.error());
    return linkFrom(*row);
}

}  // namespace

Status UploadLinkRepository::Create(domain::UploadLink& link) {
    const core::Time now = core::Now();
    // Only a default time point is replaced, and both fields share one reading of the clock, so a
    // new link starts with equal times unless the caller set them.
    if (link.CreatedAt.at == core::TimePoint{}) link.CreatedAt = now;
    if (link.UpdatedAt.at == core::TimePoint{}) link.UpdatedAt = now;
    // Values are bound by position, so the twelve columns, twelve marks and twelve values must
    // keep the same order.
    auto id = db_.Insert(
        "INSERT INTO upload_links (created_at, updated_at, token, label, target_dir, expires_at, source, "
        "uploader_name, created_by_id, self_service_code_id, active, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {link.CreatedAt, link.UpdatedAt, link.Token, link.Label, link.TargetDir, link.ExpiresAt, link.Source,
         link.UploaderName, link.CreatedByID, link.SelfServiceCodeID, link.Active, link.Note});
    if (!id) return fail(id.error());
    // The generated id is written back only on success; link.ID is not part of the insert, so a
    // value set beforehand has no effect on the row.
    link.ID = *id;
    return {};
}

Status UploadLinkRepository::Save(domain::UploadLink& link) {
    // Renewed on the object before binding, so the row and the caller's copy carry the same time.
    // The object keeps the new time even when the statement fails.
    link.UpdatedAt = core::Now();
    auto r = db_.Exec(
        "UPDATE upload_links SET created_at = ?, updated_at = ?, token = ?, label = ?, target_dir = ?, expires_at = ?, "
        "source = ?, uploader_name = ?, created_by_id = ?, self_service_code_id = ?, active = ?, note = ? WHERE id = ?",
        {link.CreatedAt, link.UpdatedAt, link.Token, link.Label, link.TargetDir, link.ExpiresAt, link.Source,
         link.UploaderName, link.CreatedByID, link.SelfServiceCodeID, link.Active, link.Note, link.ID});
    if (!r) return fail(r.error());
    return {};
}

Result<domain::UploadLink> UploadLinkRepository::FindByID(std::int64_t id) {
    // Only the constant column list is formatted into the SQL text; the id travels as a bound
    // parameter. The other queries built with fmt::format follow the same split.
    return oneLink(db_.Get(fmt::format("SELECT {} FROM upload_links WHERE id = ? LIMIT 1", kLinkColumns), {id}));
}

Result<domain::UploadLink> UploadLinkRepository::FindByToken(std::string_view token) {
    return oneLink(db_.Get(fmt::format("SELECT {} FROM upload_links WHERE token = ? LIMIT 1", kLinkColumns), {token}));
}

Result<std::vector<domain::UploadLink>> UploadLinkRepository::FindAll() {
    // The id breaks ties between links created at the same time, which keeps the listing order
    // stable between calls.
    return links(db_.Query(fmt::format("SELECT {} FROM upload_links ORDER BY created_at DESC, id DESC", kLinkColumns)));
}

Result<std::vector<domain::UploadLink>> UploadLinkRepository::FindActiveSelfService(std::int64_t codeID,
                                                                                  std::string_view uploaderName,
                                                                                  std::string_view targetDir) {
    // Expiry is not part of the filter: a link whose expires_at has passed is still returned while
    // active is set, so a caller that cares must check ExpiresAt itself.
    return links(db_.Query(fmt::format("SELECT {} FROM upload_links WHERE source = ? AND self_service_code_id = ? "
                                       "AND uploader_name = ? AND target_dir = ? AND active = ? ORDER BY id ASC",
                                       kLinkColumns),
                           {domain::SourceSelfService, codeID, uploaderName, targetDir, true}));
}

// Counts in the database with one grouped query instead of loading records per link. If link 3 has
// two records and link 7 has one, the map is {3: 2, 7: 1}; a link 5 without records has no key, so
// look it up with find or a default of 0.
Result<std::map<std::int64_t, std::int64_t>> UploadLinkRepository::CountFiles(std::string_view status) {
    auto rows = status.empty()
                    ? db_.Query("SELECT upload_link_id, COUNT(*) FROM uploaded_files GROUP BY upload_link_id")
                    : db_.Query("SELECT upload_link_id, COUNT(*) FROM uploaded_files WHERE status = ? "
                                "GROUP BY upload_link_id",
                                {status});
    if (!rows) return fail(rows.error());
    std::map<std::int64_t, std::int64_t> counts;
    // Read by position because COUNT(*) has no alias here. GROUP BY yields one row per link, so no
    // entry is overwritten.
    for (const Row& row : *rows) counts[row.Int(std::size_t{0})] = row.Int(std::size_t{1});
    return counts;
}

Result<std::vector<domain::UploadedFile>> UploadLinkRepository::FindFiles(std::int64_t linkID) {
    auto rows = db_.Query(
        fmt::format("SELECT {} FROM uploaded_files WHERE upload_link_id = ? ORDER BY created_at ASC, id ASC", kFileColumns),
        {linkID});
    if (!rows) return fail(rows.error());
    std::vector<domain::UploadedFile> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(fileFrom(row));
    return out;
}

// The statement touches upload_links only; the file records of the link are the task of
// DeleteFilesOfLink.
Status UploadLinkRepository::Delete(std::int64_t id) {
    auto r = db_.Exec("DELETE FROM upload_links WHERE id = ?", {id});
    if (!r) return fail(r.error());
    if (*r == 0) return fail(ErrNotFound);
    return {};
}

Status UploadLinkRepository::DeleteFilesOfLink(std::int64_t linkID) {
    auto r = db_.Exec("DELETE FROM uploaded_files WHERE upload_link_id = ?", {linkID});
    // The row count is ignored on purpose of the contract: a link without file records is a normal
    // case and counts as success.
    if (!r) return fail(r.error());
    return {};
}

Result<FileBytes> UploadLinkRepository::SumFileBytes() {
    // SUM over no rows is NULL, which COALESCE turns into 0. An aggregate without GROUP BY still
    // returns one row, so with no complete file the result is {0, 0} and not ErrNotFound.
    auto row = db_.Get("SELECT COALESCE(SUM(size), 0) AS total, COUNT(*) AS file_count FROM uploaded_files "
                       "WHERE status = ?",
                       {domain::StatusComplete});
    if (!row) return fail(row.error());
    return FileBytes{row->Int("total"), row->Int("file_count")};
}

Status UploadLinkRepository::CreateFile(domain::UploadedFile& file) {
    const core::Time now = core::Now();
    if (file.CreatedAt.at == core::TimePoint{}) file.CreatedAt = now;
    if (file.UpdatedAt.at == core::TimePoint{}) file.UpdatedAt = now;
    // Fourteen columns, marks and values matched by position. The status is stored as given, so
    // the caller decides the state in which a record starts.
    auto id = db_.Insert(
        "INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, status, tus_id, "
        "completed_at, checksum, server_checksum, checksum_verified, tus_metadata, tus_parts, placed_path) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {file.CreatedAt, file.UpdatedAt, file.UploadLinkID, file.RelativePath, file.Size, file.Status, file.TusID,
         file.CompletedAt, file.Checksum, file.ServerChecksum, file.ChecksumVerified, file.TusMetadata, file.TusParts,
         file.PlacedPath});
    if (!id) return fail(id.error());
    file.ID = *id;
    return {};
}

Result<domain::UploadedFile> UploadLinkRepository::FindFileByTusID(std::string_view tusID) {
    auto row = db_.QueryRow(fmt::format("SELECT {} FROM uploaded_files WHERE tus_id = ? ORDER BY id ASC LIMIT 1", kFileColumns),
                            {std::string(tusID)});
    if (!row) return fail(row.error());
    // QueryRow has two layers: the outer result tells whether the query ran, the inner one whether
    // a row was found. Both must be checked before the double dereference below.
    if (!*row) return fail(ErrNotFound);
    return fileFrom(**row);
}

// Writes the final state in one statement, so no reader sees a complete status without its size,
// checksums and placed path. The one instant goes into both completed_at and updated_at. The
// relative path and the link are left alone, and the record's current status is not a condition.
Status UploadLinkRepository::MarkFileComplete(const domain::UploadedFile& done, const core::Time& at) {
    auto r = db_.Exec(
        "UPDATE uploaded_files SET status = 'complete', completed_at = ?, updated_at = ?, size = ?, checksum = ?, "
        "server_checksum = ?, checksum_verified = ?, tus_metadata = ?, tus_parts = ?, placed_path = ? WHERE tus_id = ?",
        {at, at, done.Size, done.Checksum, done.ServerChecksum, done.ChecksumVerified, done.TusMetadata, done.TusParts,
         done.PlacedPath, done.TusID});
    if (!r) return fail(r.error());
    // The key is tus_id, not the row id, so zero changed rows means that no record carries this
    // upload ID.
    if (*r == 0) return fail(ErrNotFound);
    return {};
}

// Records the server's checksum beside the one already stored in checksum, which stays untouched
// so that the two can be compared later. The size, completed_at and placed_path also keep their
// values.
Status UploadLinkRepository::MarkFileCorrupt(std::string_view tusID, const core::Time& at, std::string_view serverChecksum) {
    auto r = db_.Exec(
        "UPDATE uploaded_files SET status = 'corrupt', updated_at = ?, server_checksum = ?, checksum_verified = ? "
        "WHERE tus_id = ?",
        {at, std::string(serverChecksum), false, std::string(tusID)});
    if (!r) return fail(r.error());
    if (*r == 0) return fail(ErrNotFound);
    return {};
}

Result<std::vector<domain::UploadedFile>> UploadLinkRepository::FindUnfinishedFiles(std::int64_t linkID,
                                                                                   std::string_view relativePath,
                                                                                   std::string_view tusID) {
    // Unfinished means any status other than complete, so corrupt records are returned as well as
    // uploading ones. Excluding tusID lets a caller look for other attempts at the same path
    // without getting the current one back.
    auto rows = db_.Query(fmt::format("SELECT {} FROM uploaded_files WHERE upload_link_id = ? AND relative_path = ? AND "
                                      "tus_id <> ? AND status <> 'complete' ORDER BY id ASC",
                                      kFileColumns),
                          {linkID, std::string(relativePath), std::string(tusID)});
    if (!rows) return fail(rows.error());
    std::vector<domain::UploadedFile> out;
    for (const Row& row : *rows) out.push_back(fileFrom(row));
    return out;
}

Status UploadLinkRepository::DeleteUnfinishedFile(std::int64_t id) {
    auto r = db_.Exec("DELETE FROM uploaded_files WHERE id = ? AND status <> 'complete'", {id});
    if (!r) return fail(r.error());
    // Zero rows covers two cases that the caller cannot tell apart here: the id does not exist, or
    // the record is complete by now.
    if (*r == 0) return fail(ErrNotFound);
    return {};
}

Result<std::vector<domain::UploadedFile>> UploadLinkRepository::FindFilesWithStatus(std::string_view status) {
    // Ordered by id, so oldest first means order of insertion and does not depend on created_at,
    // which callers may set themselves.
    auto rows = db_.Query(fmt::format("SELECT {} FROM uploaded_files WHERE status = ? ORDER BY id ASC", kFileColumns),
                          {std::string(status)});
    if (!rows) return fail(rows.error());
    std::vector<domain::UploadedFile> out;
    for (const Row& row : *rows) out.push_back(fileFrom(row));
    return out;
}

// Narrower than DeleteUnfinishedFile: the status must be exactly uploading, so a corrupt record
// stays. It is keyed by upload ID and may remove several rows.
Status UploadLinkRepository::DeleteUploadingFile(std::string_view tusID) {
    auto r = db_.Exec("DELETE FROM uploaded_files WHERE tus_id = ? AND status = 'uploading'", {std::string(tusID)});
    if (!r) return fail(r.error());
    if (*r == 0) return fail(ErrNotFound);
    return {};
}

namespace {

// The calendar day, as text, a little before or after an instant: stored texts carry offsets of
// at most 14 hours, so a two-day margin on their leading date keeps every candidate.
std::string dayBound(const core::Time& t, int days) {
    // An offset of 0 makes the text show the UTC day. For 2024-03-10 00:00 UTC, -2 days gives
    // 2024-03-08 and +2 days gives 2024-03-12.
    const core::Time utc{t.at + std::chrono::days(days), 0};
    return core::FormatDBTime(utc).substr(0, 10);
}

}  // namespace

// Works in two stages: SQL compares completed_at as text against widened day bounds, then the loop
// parses each value and applies the real range. The LEFT JOIN keeps files whose link row no longer
// exists, so deleting a link does not remove its uploads from the result.
Result<std::vector<domain::DailyUpload>> UploadLinkRepository::FindCompletedBetween(const core::Time& from,
                                                                                   const core::Time& to) {
    // The texts narrow the rows cheaply; the exact bounds are applied to the parsed instants.
    auto rows = db_.Query(
        // The report names each file as it was placed.
        "SELECT f.id, CASE WHEN f.placed_path <> '' THEN f.placed_path ELSE f.relative_path END AS relative_path, "
        "f.size, f.completed_at, f.checksum_verified, l.label, l.target_dir, l.uploader_name, l.source FROM uploaded_files f LEFT JOIN upload_links l ON f.upload_link_id = l.id "
        "WHERE f.status = ? AND f.completed_at >= ? AND f.completed_at < ?",
        {domain::StatusComplete, dayBound(from, -2), dayBound(to, 2)});
    if (!rows) return fail(rows.error());
    // The row id is kept beside each entry only to break ties in the sort; it is not part of the
    // returned data.
    std::vector<std::pair<std::int64_t, domain::DailyUpload>> found;
    for (const Row& row : *rows) {
        const auto at = core::ParseTime(row.Text("completed_at"));
        // For the range 2024-03-10 to 2024-03-11, both at 00:00 UTC, the text bounds are
        // 2024-03-08 and 2024-03-13. A file stored as 05:00 on 2024-03-11 at +14:00 is 15:00 UTC
        // on the 10th and is kept, while 20:00 UTC on the 9th passes the text filter and is
        // dropped here. Excluding the end lets adjacent ranges share a bound without listing a
        // file twice. A value that cannot be parsed is skipped.
        if (!at || *at < from || !(*at < to)) continue;
        domain::DailyUpload u;
        u.RelativePath = row.Text("relative_path");
        u.Size = row.Int("size");
        u.CompletedAt = *at;
        u.Verified = row.Bool("checksum_verified");
        u.LinkLabel = row.Text("label");
        u.TargetDir = row.Text("target_dir");
        u.UploaderName = row.Text("uploader_name");
        u.Source = row.Text("source");
        found.emplace_back(row.Int("id"), std::move(u));
    }
    // Sorting happens after parsing because texts with different offsets do not sort in time
    // order. Equal instants fall back to the id, since std::sort alone gives equal elements no
    // fixed order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.second.CompletedAt != b.second.CompletedAt) return a.second.CompletedAt < b.second.CompletedAt;
        return a.first < b.first;
    });
    std::vector<domain::DailyUpload> out;
    out.reserve(found.size());
    for (auto& [id, u] : found) out.push_back(std::move(u));
    return out;
}

}  // namespace uploader::storage
