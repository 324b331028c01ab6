#pragma once

// Upload links, their file records and the storage they write into. The service knows no HTTP:
// controllers and the upload endpoint call it with plain values and get errors with sentinel identities.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "domain/upload.hpp"

namespace uploader::storage {
class UploadLinkRepository;
}

namespace uploader::services {

class SettingsService;

struct CreateLinkInput {
    std::string Label;
    std::string TargetDir;
    bool AbsoluteTarget = false;  // TargetDir is already an absolute directory, not resolved below the base
    core::Time ExpiresAt;         // the zero instant means "not given"
    std::string Note;
    std::optional<std::int64_t> CreatedByID;
    std::string Source;
    std::string UploaderName;
    std::optional<std::int64_t> SelfServiceCodeID;
};

// A change of a link's editable fields; a field without a value keeps the stored one.
struct UpdateLinkInput {
    std::optional<std::string> Label;
    std::optional<std::string> Note;
    std::optional<core::Time> ExpiresAt;
};

// Uploads that have not finished yet, in the staging directory.
struct StagingUsage {
    std::int64_t uploads = 0;
    std::int64_t bytes = 0;
    std::optional<core::Time> oldest;  // the oldest last activity; none without uploads
};

// Disk and usage report of the storage base path.
struct StorageOverview {
    std::string path;
    bool available = false;
    std::string error;  // left out of JSON when empty
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t used_bytes = 0;
    double used_percent = 0;
    std::int64_t uploads_bytes = 0;
    std::int64_t uploads_files = 0;
    StagingUsage staging;
    std::int64_t upload_expiry_hours = 0;
};

core::Json ToJson(const StorageOverview& o);

struct PurgeResult {
    int deleted_files = 0;
    std::int64_t deleted_bytes = 0;
    int skipped_files = 0;  // kept: not provably the upload's own file
};

struct FileCountMaps {
    std::map<std::int64_t, std::int64_t> all;
    std::map<std::int64_t, std::int64_t> complete;
};

struct StorageHealth {
    std::string path;
    Status status;
};

struct LinkWithFiles {
    domain::UploadLink link;
    std::vector<domain::UploadedFile> files;
};

// Upload links and the storage they write into.
class UploadService {
public:
    UploadService(std::shared_ptr<storage::UploadLinkRepository> links, std::shared_ptr<SettingsService> settings)
        : links_(std::move(links)), settings_(std::move(settings)) {}

    Result<domain::UploadLink> CreateLink(CreateLinkInput in);
    // Every link, newest first.
    Result<std::vector<domain::UploadLink>> AllLinks();
    // The link's file records, oldest first.
    Result<std::vector<domain::UploadedFile>> FilesOf(std::int64_t linkID);
    // Grows with every committed change of links or files, so a cached read can tell it is stale.
    std::uint64_t LinkWriteCount() const;
    // The link when usable; ErrLinkInvalid, ErrLinkDisabled (checked first) or ErrLinkExpired otherwise.
    Result<domain::UploadLink> ResolveToken(const std::string& token);
    // ResolveToken and the link's file records (oldest first), read together.
    Result<LinkWithFiles> ResolveTokenWithFiles(const std::string& token);
    // The oldest usable link that the code minted for that uploader name into that target directory;
    // nothing when there is none.
    Result<std::optional<domain::UploadLink>> FindUsableSelfServiceLink(std::int64_t codeID, const std::string& uploaderName,
                                                                        const std::string& targetDir);
    // The link in any state; ErrLinkInvalid when there is none.
    Result<domain::UploadLink> GetLink(std::int64_t id);
    Result<FileCountMaps> FileCounts();
    Result<domain::UploadLink> SetActive(std::int64_t id, bool active);
    // Changes label, note and expiry with the rules of CreateLink: ErrLinkInvalid first, then the label,
    // then the expiry (only a new one must lie in the future, so an expired link keeps its date while
    // its label or note change).
    Result<domain::UploadLink> UpdateLink(std::int64_t id, UpdateLinkInput in);
    Status DeleteLink(std::int64_t id);

    // The stored base path, or "" without settings or when they cannot be read.
    std::string StorageBasePath();
    // The current per-file size limit in bytes, 0 for none or when the settings cannot be read.
    std::int64_t MaxUploadBytes();
    Result<std::string> ResolveStorageDir(std::string_view target);
    StorageHealth StorageStatus();
    Result<services::StorageOverview> StorageOverview();
    // Deletes the files recorded for the link (only below its target directory, never through a
    // symbolic link), then the records, then the empty sub-directories.
    Result<PurgeResult> PurgeLinkFiles(std::int64_t id);

    // File records of the upload endpoint.
    // Records an admitted upload as "uploading".
    Status RegisterUpload(std::int64_t linkID, const std::string& tusID, const std::string& relativePath, std::int64_t size,
                          const std::string& checksum);
    // Marks the upload of done.TusID "complete" with done's size, checksums and tus answers; a record that
    // went while the upload ran is made anew from done, so a placed file is never left untracked. Then
    // removes the older records of the same path that can no longer complete: "corrupt" ones, and
    // "uploading" ones whose upload is not running any more.
    Status CompleteUpload(domain::UploadedFile done, const std::function<bool(const std::string& tusID)>& running);
    // Marks the upload "corrupt".
    Status FailChecksum(const std::string& tusID, const std::string& serverChecksum);
    // The record of an upload that is "complete"; nothing when there is no such record.
    Result<std::optional<domain::UploadedFile>> FindCompleted(const std::string& tusID);
    // Clean-up of abandoned uploads.
    // Every "uploading" record, oldest first.
    Result<std::vector<domain::UploadedFile>> UploadingFiles();
    // Whether the upload has a record in any state.
    Result<bool> HasRecord(const std::string& tusID);
    // Removes the "uploading" record of an expired upload; a complete one is never touched. Nothing to
    // remove is no error.
    Status ExpireUpload(const std::string& tusID);
    // The staging usage and the expiry setting for StorageOverview; set by the upload endpoint.
    void SetStagingUsage(std::function<StagingUsage()> fn) { stagingUsage_ = std::move(fn); }
    // Told of every file that CompleteUpload completed (link notifications); set before serving.
    void SetCompletionListener(std::function<void(const domain::UploadedFile&)> fn) { completed_ = std::move(fn); }

private:
    std::shared_ptr<storage::UploadLinkRepository> links_;
    std::shared_ptr<SettingsService> settings_;
    std::function<StagingUsage()> stagingUsage_;
    std::function<void(const domain::UploadedFile&)> completed_;
};

// 32 URL-safe characters from 24 random bytes.
Result<std::string> randomToken();

struct FileRemoval {
    bool removed = false;
    bool skipped = false;  // there, but not of the content asked for
    std::int64_t bytes = 0;
};
// Deletes the regular file at rel below dir, opening every directory on the way without following
// symbolic links. With sha256 given, only a file of that content is deleted; any other is skipped.
FileRemoval removeBelow(const std::string& dir, const std::string& rel, std::optional<std::string_view> sha256 = std::nullopt);

}  // namespace uploader::services
