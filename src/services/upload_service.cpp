// Upload links and the file records of the upload endpoint. Files are deleted only below the link's
// directory, opening each directory without following symbolic links; a file from before placed paths
// were kept is deleted only when its content matches the record's checksum.
#include "services/upload_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/file_sha256.hpp"
#include "core/path.hpp"
#include "core/random.hpp"
#include "core/sentinels.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "diskinfo/diskinfo.hpp"
#include "services/settings_service.hpp"
#include "services/storage_paths.hpp"
#include "storage/repositories/upload_link_repository.hpp"

namespace uploader::services {

namespace {

// The owner may do everything, the group may list and enter, others have no access.
constexpr mode_t kDirMode = 0750;

using core::UniqueFd;

// Opens the directory itself without following a symbolic link at its last component.
UniqueFd openDirNoFollow(const std::string& dir) {
    // O_NOFOLLOW guards only the last component of a path, so that one is opened separately,
    // relative to its parent: for "/data/kunden/a" first "/data/kunden", then "a". Links further
    // up are followed, so the storage itself may lie behind one.
    const std::string clean = core::CleanPath(dir);
    const auto slash = clean.rfind('/');
    if (slash == std::string::npos) return UniqueFd();
    // For a directory directly below the root, such as "/data", the slash is at 0 and the parent
    // would otherwise be empty.
    const std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
    const std::string last = clean.substr(slash + 1);
    UniqueFd p(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!p.valid()) return UniqueFd();
    // The path was "/" itself, so the parent just opened is already the directory asked for.
    if (last.empty()) return p;
    return UniqueFd(::openat(p.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// The key "error" appears only when there is one, while "staging_oldest" is always present and
// null when there is no oldest upload.
core::Json ToJson(const StorageOverview& o) {
    core::Json j = core::Json::object();
    j["path"] = o.path;
    j["available"] = o.available;
    if (!o.error.empty()) j["error"] = o.error;
    j["total_bytes"] = o.total_bytes;
    j["free_bytes"] = o.free_bytes;
    j["used_bytes"] = o.used_bytes;
    j["used_percent"] = o.used_percent;
    j["uploads_bytes"] = o.uploads_bytes;
    j["uploads_files"] = o.uploads_files;
    j["staging_uploads"] = o.staging.uploads;
    j["staging_bytes"] = o.staging.bytes;
    j["staging_oldest"] = o.staging.oldest ? core::Json(core::FormatRFC3339(*o.staging.oldest)) : core::Json(nullptr);
    j["upload_expiry_hours"] = o.upload_expiry_hours;
    return j;
}

// 24 bytes are 192 random bits and encode to exactly 32 characters, since 24 is a multiple of 3.
// The alphabet lets the token stand in a URL without escaping.
Result<std::string> randomToken() {
    std::string bytes = core::RandomBytes(24);
    // A short result is an error, because it would give a token that is easier to guess.
    if (bytes.size() != 24) return fail(wrap("token erzeugen", Error("zufallsquelle lieferte zu wenig bytes")));
    return core::EncodeBase64(bytes, core::Base64Alphabet::UrlSafe, core::Base64Pad::Omitted);
}

Result<std::vector<domain::UploadLink>> UploadService::AllLinks() { return links_->FindAll(); }

Result<std::vector<domain::UploadedFile>> UploadService::FilesOf(std::int64_t linkID) { return links_->FindFiles(linkID); }

std::uint64_t UploadService::LinkWriteCount() const { return links_->WriteCount(); }

// The input is checked completely before the disk is touched, and the directory exists before the
// record is stored, so a stored link had its directory when it was created.
Result<domain::UploadLink> UploadService::CreateLink(CreateLinkInput in) {
    const std::string label(core::TrimSpace(in.Label));
    if (label.empty()) return fail(ValidationError("Bitte eine Bezeichnung angeben."));

    const std::string typed(core::TrimSpace(in.TargetDir));
    std::string target;
    // An absolute target is taken as typed and is not tied to the storage base path; any other
    // goes through ResolveStorageDir with its rules.
    if (in.AbsoluteTarget) {
        if (typed.empty() || typed.front() != '/') return fail(ErrTargetDirNotAbsolute);
        if (core::ContainsControl(typed)) return fail(ErrTargetDirControl);
        target = core::CleanPath(typed);
    } else {
        auto resolved = ResolveStorageDir(typed);
        if (!resolved) return fail(resolved.error());
        target = std::move(*resolved);
    }

    // A default time point means that no expiry was given, and it gets the same error as a past
    // one.
    if (in.ExpiresAt.at == core::TimePoint{} || core::Now().at > in.ExpiresAt.at) return fail(ErrExpiryInPast);

    if (auto r = core::MkdirAll(target, kDirMode); !r) {
        return fail(ValidationError("Zielverzeichnis kann nicht angelegt werden: " + r.error().text()));
    }

    auto token = randomToken();
    if (!token) return fail(token.error());

    domain::UploadLink link;
    link.Token = std::move(*token);
    link.Label = label;
    link.TargetDir = target;
    link.ExpiresAt = in.ExpiresAt;
    link.Source = in.Source.empty() ? domain::SourceManual : in.Source;
    link.UploaderName = std::string(core::TrimSpace(in.UploaderName));
    link.CreatedByID = in.CreatedByID;
    link.SelfServiceCodeID = in.SelfServiceCodeID;
    link.Active = true;
    link.Note = std::string(core::TrimSpace(in.Note));
    if (auto r = links_->Create(link); !r) return fail(r.error());
    return link;
}

// The order decides the message: a link that is both disabled and expired is reported as disabled.
// Callers that only administer links use GetLink, which checks neither.
Result<domain::UploadLink> UploadService::ResolveToken(const std::string& token) {
    if (token.empty()) return fail(ErrLinkInvalid);
    auto link = links_->FindByToken(token);
    if (!link) {
        // Only a missing row means an invalid link. Other errors go on unchanged, so a database
        // failure is not shown to the user as a wrong link.
        if (is(link.error(), ErrNotFound)) return fail(ErrLinkInvalid);
        return fail(link.error());
    }
    if (!link->Active) return fail(ErrLinkDisabled);
    if (link->IsExpired()) return fail(ErrLinkExpired);
    return link;
}

Result<std::optional<domain::UploadLink>> UploadService::FindUsableSelfServiceLink(std::int64_t codeID,
                                                                                  const std::string& uploaderName,
                                                                                  const std::string& targetDir) {
    auto candidates = links_->FindActiveSelfService(codeID, uploaderName, targetDir);
    if (!candidates) return fail(candidates.error());
    // Taken once, so that all candidates are measured against the same instant.
    const core::Time now = core::Now();
    for (auto& link : *candidates) {
        if (!link.IsExpired(now)) return std::optional<domain::UploadLink>(std::move(link));
    }
    // Finding no usable link is a success with an empty value; an error means that the query
    // failed.
    return std::optional<domain::UploadLink>();
}

Result<LinkWithFiles> UploadService::ResolveTokenWithFiles(const std::string& token) {
    LinkWithFiles out;
    // Both queries run inside the one callback, so the link and its files are read together. The
    // callback assigns out only once both have succeeded.
    const Status read = links_->InOneRead([&]() -> Status {
        auto link = ResolveToken(token);
        if (!link) return fail(link.error());
        auto files = links_->FindFiles(link->ID);
        if (!files) return fail(files.error());
        out = LinkWithFiles{std::move(*link), std::move(*files)};
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

// Turns a missing row into ErrLinkInvalid; SetActive, UpdateLink and PurgeLinkFiles get that error
// through this method.
Result<domain::UploadLink> UploadService::GetLink(std::int64_t id) {
    auto link = links_->FindByID(id);
    if (!link && is(link.error(), ErrNotFound)) return fail(ErrLinkInvalid);
    return link;
}

// The first map counts files whatever their status, the second only completed ones. If either
// query fails, neither map is returned.
Result<FileCountMaps> UploadService::FileCounts() {
    auto all = links_->CountFiles("");
    if (!all) return fail(all.error());
    auto complete = links_->CountFiles(domain::StatusComplete);
    if (!complete) return fail(complete.error());
    return FileCountMaps{std::move(*all), std::move(*complete)};
}

// The expiry is not looked at: an expired link can be switched on, but ResolveToken keeps refusing
// it until UpdateLink sets a later time.
Result<domain::UploadLink> UploadService::SetActive(std::int64_t id, bool active) {
    auto link = GetLink(id);
    if (!link) return link;
    link->Active = active;
    if (auto r = links_->Save(*link); !r) return fail(r.error());
    return link;
}

// Members that are not set leave their field as it is. The changes are made on the copy just read
// and saved once at the end, so a failed check stores none of them, not even a label accepted
// before it.
Result<domain::UploadLink> UploadService::UpdateLink(std::int64_t id, UpdateLinkInput in) {
    auto link = GetLink(id);
    if (!link) return link;
    if (in.Label) {
        std::string label(core::TrimSpace(*in.Label));
        if (label.empty()) return fail(ValidationError("Bitte eine Bezeichnung angeben."));
        link->Label = std::move(label);
    }
    // Checked only when a new time is given, so the label or note of an expired link can still be
    // edited.
    if (in.ExpiresAt) {
        if (core::Now().at > in.ExpiresAt->at) return fail(ErrExpiryInPast);
        link->ExpiresAt = *in.ExpiresAt;
    }
    // Unlike the label, the note may be emptied.
    if (in.Note) link->Note = std::string(core::TrimSpace(*in.Note));
    if (auto r = links_->Save(*link); !r) return fail(r.error());
    return link;
}

// This method deletes no file on disk; that is the work of PurgeLinkFiles, which needs the link to
// still exist.
Status UploadService::DeleteLink(std::int64_t id) {
    auto r = links_->Delete(id);
    if (!r && is(r.error(), ErrNotFound)) return fail(ErrLinkInvalid);
    return r;
}

// Gives "" for three cases alike: no settings service, unreadable settings and no path set.
// StorageStatus tells them apart.
std::string UploadService::StorageBasePath() {
    if (!settings_) return "";
    auto s = settings_->Get();
    if (!s) return "";
    return s->StorageBasePath;
}

// 0 is also the answer without a settings service or when the settings cannot be read.
std::int64_t UploadService::MaxUploadBytes() {
    if (!settings_) return 0;
    auto s = settings_->Get();
    return s ? s->MaxUploadBytes : 0;
}

Result<std::string> UploadService::ResolveStorageDir(std::string_view target) {
    // The namespace is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return services::ResolveStorageDir(StorageBasePath(), target);
}

// Proves that the storage can be written to by creating a small file and removing it again, since
// permission bits alone do not show a full or read-only file system. The path is returned along
// with the status, so a failure can be shown with its place.
StorageHealth UploadService::StorageStatus() {
    if (!settings_) return {"", fail("Ablage nicht konfiguriert.")};
    auto s = settings_->Get();
    if (!s) return {"", fail(wrap("Einstellungen nicht lesbar", s.error()))};
    const std::string path(core::TrimSpace(s->StorageBasePath));
    // No path set is not a failure: the status is good and the path empty.
    if (path.empty()) return {"", {}};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Copied at once, because building the message below may make calls that overwrite errno.
        const int err = errno;
        return {path, fail(wrap("nicht erreichbar", core::PathError("stat", path, err)))};
    }
    if (!S_ISDIR(st.st_mode)) return {path, fail("ist kein Verzeichnis")};
    std::random_device rd;
    // Two 32-bit draws form a 64-bit number, so checks running at the same time do not meet on one
    // name.
    const std::string probe = core::JoinPath(path, fmt::format(".health-{}", (std::uint64_t{rd()} << 32) | rd()));
    // O_EXCL makes the call fail if the name exists, so the probe cannot open, and then delete, a
    // file that was there before.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        return {path, fail(wrap("nicht beschreibbar", core::PathError("open", probe, err)))};
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return {path, {}};
}

// Only missing or unreadable settings fail the whole call. Trouble with the disk is reported
// inside the overview, so the other figures can still be shown.
Result<services::StorageOverview> UploadService::StorageOverview() {
    if (!settings_) return fail("Ablage nicht konfiguriert.");
    auto s = settings_->Get();
    if (!s) return fail(wrap("Einstellungen nicht lesbar", s.error()));
    // The struct needs its namespace here, as the member function of the same name hides it.
    services::StorageOverview o;
    o.path = std::string(core::TrimSpace(s->StorageBasePath));
    // If the sum cannot be read, the two upload figures keep their initial values.
    if (auto sum = links_->SumFileBytes()) {
        o.uploads_bytes = sum->total;
        o.uploads_files = sum->file_count;
    }
    o.upload_expiry_hours = s->UploadExpiryHours;
    if (stagingUsage_) o.staging = stagingUsage_();
    // Without a path there is no disk to ask; what has been gathered so far is returned.
    if (o.path.empty()) return o;
    auto usage = diskinfo::Read(o.path);
    if (!usage) {
        o.error = usage.error().text();
        return o;
    }
    o.available = true;
    o.total_bytes = usage->total;
    o.free_bytes = usage->free;
    // A file system reporting more free than total space counts as unused instead of giving a
    // negative or wrapped difference. Normally a total of 100 with 25 free gives 75 used, which is
    // 75 percent.
    o.used_bytes = usage->free > usage->total ? 0 : usage->total - usage->free;
    o.used_percent = o.total_bytes == 0 ? 0 : static_cast<double>(o.used_bytes) / static_cast<double>(o.total_bytes) * 100;
    return o;
}

// Walks rel one directory at a time, each opened relative to the one before: for "a/b.pdf" it
// opens dir, then "a", and unlinks "b.pdf" there. An empty result means that nothing was deleted;
// skipped is set only when the checksum could not be confirmed.
FileRemoval removeBelow(const std::string& dir, const std::string& rel, std::optional<std::string_view> sha256) {
    UniqueFd cur = openDirNoFollow(dir);
    if (!cur.valid()) return {};
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Nothing is cleaned up here: a leading or doubled slash gives an empty segment and ends
        // the walk, as does a step to the parent. Callers must pass a clean relative path.
        if (seg.empty() || seg == "." || seg == "..") return {};
        if (slash == std::string::npos) {
            struct stat st {};
            // The entry itself is examined, so a symbolic link in the file's place is not a
            // regular file and stays. The size read here is the one reported after the deletion.
            if (::fstatat(cur.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
            if (sha256) {
                const UniqueFd file(::openat(cur.get(), seg.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!file.valid()) return {};
                auto sum = core::Sha256OfFd(file.get(), core::JoinPath(dir, rel));
                // A file that could not be hashed is treated like one with other content: it stays
                // and is reported as skipped.
                if (!sum || *sum != *sha256) return {.skipped = true};
            }
            if (::unlinkat(cur.get(), seg.c_str(), 0) != 0) return {};
            return {.removed = true, .bytes = static_cast<std::int64_t>(st.st_size)};
        }
        // O_NOFOLLOW refuses a symbolic link at this component, so the walk never leaves the tree.
        UniqueFd next(::openat(cur.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return {};
        cur = std::move(next);
        start = slash + 1;
    }
}

// Files go first, then the records, then empty directories. The records name the files, so if the
// purge stops in the loop they are still there and it can be repeated; files already gone are then
// not counted again.
Result<PurgeResult> UploadService::PurgeLinkFiles(std::int64_t id) {
    auto link = GetLink(id);
    if (!link) return fail(link.error());
    auto files = links_->FindFiles(link->ID);
    if (!files) return fail(files.error());
    PurgeResult out;
    const std::string dir = core::CleanPath(link->TargetDir);
    for (const domain::UploadedFile& f : *files) {
        // Only a completed upload has a file of its own; another link may have one of the same name.
        if (f.Status != domain::StatusComplete) continue;
        FileRemoval removal;
        if (!f.PlacedPath.empty()) {
            // No checksum is needed: the stored path says where this very upload was placed.
            removal = removeBelow(dir, f.PlacedPath);
        } else {
            // From before placed paths were kept: the file at the client's path may be another upload's,
            // so it goes only when its content is this record's.
            auto target = TargetPath(dir, f.RelativePath);
            // A client path that TargetPath refuses names no file below the directory, so there is
            // nothing to delete or count.
            if (!target) continue;
            auto rel = core::RelPath(dir, *target);
            if (!rel) continue;
            removal = removeBelow(dir, *rel, f.ServerChecksum);
        }
        if (removal.removed) {
            ++out.deleted_files;
            out.deleted_bytes += removal.bytes;
        }
        if (removal.skipped) ++out.skipped_files;
    }
    if (auto r = links_->DeleteFilesOfLink(link->ID); !r) return fail(r.error());
    // Runs after the files are gone, as only then are their directories empty. The link's own
    // directory stays, so the link can take uploads again.
    removeEmptyDirs(link->TargetDir);
    return out;
}

// Creates the record under the tusID by which FindCompleted, HasRecord, ExpireUpload and
// FailChecksum later find it. The checksum stored here is separate from the server's own, which
// FailChecksum passes on.
Status UploadService::RegisterUpload(std::int64_t linkID, const std::string& tusID, const std::string& relativePath,
                                     std::int64_t size, const std::string& checksum) {
    domain::UploadedFile file;
    file.UploadLinkID = linkID;
    file.RelativePath = relativePath;
    file.Size = size;
    file.Status = "uploading";
    file.TusID = tusID;
    file.Checksum = checksum;
    return links_->CreateFile(file);
}

// First stores the upload as complete, then clears away unfinished records for the same path in
// the same link, and finally tells the listener. In this order older records go only once the
// finished one is stored.
Status UploadService::CompleteUpload(domain::UploadedFile done, const std::function<bool(const std::string& tusID)>& running) {
    const core::Time now = core::Now();
    done.Status = domain::StatusComplete;
    done.CompletedAt = now;
    if (!done.PlacedPath.empty()) {
        // Kept relative to the link's target directory, as lists show it and a purge walks it.
        auto link = links_->FindByID(done.UploadLinkID);
        if (!link) return is(link.error(), ErrNotFound) ? fail(ErrNotFound) : fail(link.error());
        // With the target "/data/a", the path "/data/a/b/x.pdf" is kept as "b/x.pdf". If no
        // relative path can be formed the member is emptied, and a purge then compares checksums
        // instead.
        auto rel = core::RelPath(core::CleanPath(link->TargetDir), done.PlacedPath);
        done.PlacedPath = rel ? *rel : std::string();
    }
    if (auto marked = links_->MarkFileComplete(done, now); !marked) {
        // ErrNotFound means that there was no record to mark, so a completed one is created in its
        // place. It never had a start time, hence now for both times.
        if (!is(marked.error(), ErrNotFound)) return marked;
        done.CreatedAt = now;
        done.UpdatedAt = now;
        if (auto created = links_->CreateFile(done); !created) {
            // The link itself is gone: there is nothing left to list the file under.
            if (is(created.error(), storage::ErrForeignKeyViolation)) return fail(ErrNotFound);
            return created;
        }
    }
    auto older = links_->FindUnfinishedFiles(done.UploadLinkID, done.RelativePath, done.TusID);
    if (!older) return fail(older.error());
    for (const auto& f : *older) {
        // An upload of the same path that is still running keeps its record, as it will want to
        // complete it. Records with another status are deleted without asking.
        if (f.Status == domain::StatusUploading && running(f.TusID)) continue;
        // That upload may have completed since it was read (its info file goes after its record is done).
        if (auto st = links_->DeleteUnfinishedFile(f.ID); !st && !is(st.error(), ErrNotFound)) return st;
    }
    // The listener is optional and gets the record with its placed path already made relative.
    if (completed_) completed_(done);
    return {};
}

// An unknown upload and one that is not complete look the same to the caller: success with an
// empty value. HasRecord, in contrast, answers true for a record of whatever status.
Result<std::optional<domain::UploadedFile>> UploadService::FindCompleted(const std::string& tusID) {
    auto file = links_->FindFileByTusID(tusID);
    if (!file) {
        if (is(file.error(), ErrNotFound)) return std::optional<domain::UploadedFile>();
        return fail(file.error());
    }
    if (file->Status != domain::StatusComplete) return std::optional<domain::UploadedFile>();
    return std::optional<domain::UploadedFile>(std::move(*file));
}

Result<std::vector<domain::UploadedFile>> UploadService::UploadingFiles() {
    return links_->FindFilesWithStatus(domain::StatusUploading);
}

Result<bool> UploadService::HasRecord(const std::string& tusID) {
    auto file = links_->FindFileByTusID(tusID);
    if (file) return true;
    if (is(file.error(), ErrNotFound)) return false;
    // A failed query must not pass for a missing record, so it is returned as an error instead of
    // false.
    return fail(file.error());
}

// A record that is already gone counts as success, so expiring the same upload twice does no harm.
Status UploadService::ExpireUpload(const std::string& tusID) {
    if (auto st = links_->DeleteUploadingFile(tusID); !st && !is(st.error(), ErrNotFound)) return st;
    return {};
}

// The record is kept and marked rather than deleted, together with the checksum the server found.
// Unlike in ExpireUpload, a missing record is reported to the caller.
Status UploadService::FailChecksum(const std::string& tusID, const std::string& serverChecksum) {
    return links_->MarkFileCorrupt(tusID, core::Now(), serverChecksum);
}

}  // namespace uploader::services
