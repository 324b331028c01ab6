// The clean-up of abandoned uploads: staging files and "uploading" records that no request has
// touched for longer than the expiry setting. It only ever removes staging files and records that are
// still "uploading"; placed files and complete records are not its business. Files go before records,
// so a clean-up stopped half-way leaves a record without files, which the next run removes.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "core/file_io.hpp"
#include "logging/language.hpp"
#include "services/settings_service.hpp"
#include "services/upload_service.hpp"
#include "upload/handler.hpp"

namespace uploader::upload {

namespace {

using logging::T;

// The upload IDs that own a file in dir.
std::set<std::string> stagedIDs(const std::string& dir) {
    std::set<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto id = StagingOwner(it->path().filename().string())) ids.insert(std::move(*id));
    }
    return ids;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::int64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Removes path; false (after a warning) when it is there and cannot go.
bool removeFile(const std::string& path, const logging::Logger& log) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    log.Warn(T("could not remove staging file", "Staging-Datei nicht loeschbar"),
             {{"error", core::PathError("remove", path, errno)}, {"path", path}});
    return false;
}

}  // namespace

void Handler::CleanUpStaging(std::stop_token stop) {
    const std::chrono::hours keep = expiry();
    if (keep <= std::chrono::hours(0)) {
        log_->Info(T("staging clean-up done", "Staging aufgeraeumt"), {{"removed", 0}, {"expiry_hours", 0}});
        return;
    }
    const SysTime cutoff = std::chrono::system_clock::now() - keep;
    const FileStore& store = tus_->Store();
    int removed = 0;

    for (const std::string& id : stagedIDs(store.Dir())) {
        if (stop.stop_requested()) return;
        // A request holds the upload, or waits for it: it is alive.
        auto guard = tus_->TryLock(id);
        if (!guard) continue;
        const auto last = LastActivity(store, id);
        if (!last || *last > cutoff) continue;
        const std::string dataPath = store.DataPath(id);
        const std::string infoPath = store.InfoPath(id);
        const bool hasInfo = exists(infoPath);
        const bool hasData = exists(dataPath);
        std::string reason;
        bool partial = false;
        if (hasInfo) {
            auto info = store.Get(id);
            if (info) {
                // A completion in progress has moved, or is moving, the data to its place: it is finished
                // by the client's next request, never removed.
                if (!info->files.placedPath.empty()) continue;
                partial = info->isPartial;
                reason = "expired";
                if (!partial) {
                    auto known = deps_.Uploads->HasRecord(id);
                    if (!known) {
                        log_->Warn(T("could not read upload record", "Upload-Eintrag nicht lesbar"), {{"error", known.error()}, {"id", id}});
                        continue;
                    }
                    if (!*known) reason = "no_record";
                }
            } else if (is(info.error(), ErrNotFound)) {
                reason = "no_data";
            } else {
                reason = "unreadable_info";
            }
        } else {
            reason = hasData ? "no_info" : "hash_without_data";
        }
        const std::int64_t bytes = hasData ? sizeOf(dataPath) : 0;
        tus_->Forget(id);
        // The data first: without it the upload is gone for every request, whatever else a crash leaves.
        bool ok = removeFile(dataPath, *log_);
        ok = ok && removeFile(store.HashPath(id), *log_) && removeFile(store.HashPath(id) + ".tmp", *log_);
        ok = ok && removeFile(infoPath + ".tmp", *log_) && removeFile(infoPath, *log_);
        if (!ok) continue;
        if (hasInfo && !partial) {
            if (auto st = deps_.Uploads->ExpireUpload(id); !st) {
                log_->Warn(T("could not remove record of expired upload", "Eintrag des abgelaufenen Uploads nicht loeschbar"),
                           {{"error", st.error()}, {"id", id}});
            }
        }
        log_->Info(T("expired upload removed", "Abgelaufenen Upload entfernt"), {{"id", id}, {"reason", reason}, {"bytes", bytes}});
        ++removed;
    }

    auto records = deps_.Uploads->UploadingFiles();
    if (!records) {
        log_->Warn(T("could not read upload records", "Upload-Eintraege nicht lesbar"), {{"error", records.error()}});
        return;
    }
    const core::TimePoint recordCutoff(std::chrono::duration_cast<core::Nanoseconds>(cutoff.time_since_epoch()));
    for (const domain::UploadedFile& f : *records) {
        if (stop.stop_requested()) return;
        if (f.TusID.empty() || f.UpdatedAt.at > recordCutoff) continue;
        auto guard = tus_->TryLock(f.TusID);
        if (!guard) continue;
        // Staging files of its own: the upload is dealt with above, or still alive.
        if (IsUploadID(f.TusID) && (exists(store.InfoPath(f.TusID)) || exists(store.DataPath(f.TusID)))) continue;
        if (auto st = deps_.Uploads->ExpireUpload(f.TusID); !st) {
            log_->Warn(T("could not remove record of expired upload", "Eintrag des abgelaufenen Uploads nicht loeschbar"),
                       {{"error", st.error()}, {"id", f.TusID}});
            continue;
        }
        log_->Info(T("expired upload removed", "Abgelaufenen Upload entfernt"),
                   {{"id", f.TusID}, {"reason", "no_staging_files"}, {"link", f.UploadLinkID}, {"file", f.RelativePath}});
        ++removed;
    }
    log_->Info(T("staging clean-up done", "Staging aufgeraeumt"), {{"removed", removed}, {"expiry_hours", keep.count()}});
}

StagingUsage Handler::Usage() const {
    StagingUsage usage;
    const FileStore& store = tus_->Store();
    for (const std::string& id : stagedIDs(store.Dir())) {
        if (!exists(store.InfoPath(id))) continue;
        ++usage.uploads;
        usage.bytes += sizeOf(store.DataPath(id));
        if (const auto last = LastActivity(store, id); last && (!usage.oldest || *last < *usage.oldest)) usage.oldest = last;
    }
    return usage;
}

}  // namespace uploader::upload
