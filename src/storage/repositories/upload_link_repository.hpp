#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "domain/daily_upload.hpp"
#include "domain/upload.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Sum of the sizes and the number of the complete file records.
struct FileBytes {
    std::int64_t total = 0;
    std::int64_t file_count = 0;
};

class UploadLinkRepository {
public:
    explicit UploadLinkRepository(Database& db) : db_(db) {}

    // A plain insert of every column as given. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status Create(domain::UploadLink& link);
    // Saves every column of the row; renews UpdatedAt.
    Status Save(domain::UploadLink& link);
    Result<domain::UploadLink> FindByID(std::int64_t id);
    // Exact match of the token; ErrNotFound when there is none.
    Result<domain::UploadLink> FindByToken(std::string_view token);
    // Newest first.
    Result<std::vector<domain::UploadLink>> FindAll();
    // Switched-on links minted on the start page by the code for that uploader name into that target
    // directory (all compared exactly), oldest first.
    Result<std::vector<domain::UploadLink>> FindActiveSelfService(std::int64_t codeID, std::string_view uploaderName,
                                                                  std::string_view targetDir);
    // Number of file records per link, restricted to status when it is not empty; links without
    // records are absent.
    Result<std::map<std::int64_t, std::int64_t>> CountFiles(std::string_view status);
    // Oldest first.
    Result<std::vector<domain::UploadedFile>> FindFiles(std::int64_t linkID);
    // Runs fn's reads of this repository as one read of the database (see Database::Snapshot).
    Status InOneRead(const std::function<Status()>& fn) { return db_.Snapshot(fn); }
    // Transactions that changed rows so far (see Database::WriteCount).
    std::uint64_t WriteCount() const { return db_.WriteCount(); }
    // ErrNotFound when no row was deleted.
    Status Delete(std::int64_t id);
    Status DeleteFilesOfLink(std::int64_t linkID);
    Result<FileBytes> SumFileBytes();

    // A plain insert of a file record. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status CreateFile(domain::UploadedFile& file);

    // File-state changes of the upload endpoint, keyed by the upload ID.
    // The record with the lowest id; ErrNotFound when there is none.
    Result<domain::UploadedFile> FindFileByTusID(std::string_view tusID);
    // Both: ErrNotFound when no row changed. MarkFileComplete stores done's size, checksums and tus
    // answers in the record of done.TusID.
    Status MarkFileComplete(const domain::UploadedFile& done, const core::Time& at);
    Status MarkFileCorrupt(std::string_view tusID, const core::Time& at, std::string_view serverChecksum);
    // The records of a link's path that are not complete, except the one of tusID.
    Result<std::vector<domain::UploadedFile>> FindUnfinishedFiles(std::int64_t linkID, std::string_view relativePath,
                                                                  std::string_view tusID);
    // Deletes the record unless it has completed meanwhile; ErrNotFound when nothing was deleted.
    Status DeleteUnfinishedFile(std::int64_t id);
    // Every record with that status, oldest first.
    Result<std::vector<domain::UploadedFile>> FindFilesWithStatus(std::string_view status);
    // Deletes the "uploading" records of the upload; ErrNotFound when there was none.
    Status DeleteUploadingFile(std::string_view tusID);
    // Complete files whose completed_at lies in [from, to), compared as instants whatever offset
    // each value was stored with; oldest first.
    Result<std::vector<domain::DailyUpload>> FindCompletedBetween(const core::Time& from, const core::Time& to);

private:
    Database& db_;
};

}  // namespace uploader::storage
