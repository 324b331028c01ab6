// The rules of upload links around the tus server: who may create an upload (a usable link, a clean
// path, a size within the limits, a name that can be placed), and what completion does (checksum
// check, placement, the file record). A placed file always has a record.

#include "upload/handler.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/file_io.hpp"
#include "core/path.hpp"
#include "core/sentinels.hpp"
#include "core/utf8.hpp"
#include "logging/language.hpp"
#include "metrics/registry.hpp"
#include "services/security_service.hpp"
#include "services/settings_service.hpp"
#include "services/storage_paths.hpp"
#include "services/upload_service.hpp"
#include "upload/admitted_upload.hpp"
#include "upload/placement.hpp"
#include "upload/refusal.hpp"
#include "upload/tus_answers.hpp"

namespace uploader::upload {

namespace {

using logging::T;

std::string metaValue(const Metadata& meta, std::string_view key) {
    const auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
}

std::string normaliseChecksum(std::string_view value) { return core::ToLower(core::TrimSpace(value)); }

bool isChecksum(std::string_view value) {
    if (value.size() != 64) return false;
    for (const char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::uint64_t> parseLinkID(std::string_view text) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::unexpected<HookResponse> refuse(Refusal r, std::int64_t limit = 0) { return std::unexpected(Refuse(r, limit)); }

}  // namespace

Handler::Handler(Deps deps) : deps_(std::move(deps)), log_(deps_.Logger ? deps_.Logger : logging::DefaultShared()) {}

Result<std::unique_ptr<Handler>> Handler::New(Deps deps) {
    std::unique_ptr<Handler> h(new Handler(std::move(deps)));
    ShowRefusalsFromZero();
    auto store = FileStore::Open(h->deps_.StagingDir);
    if (!store) return fail(store.error());
    auto publicURL = ParsePublicBaseURL(h->deps_.PublicBaseURL);
    if (!publicURL) return fail(publicURL.error());

    TusOptions options;
    options.basePath = h->deps_.BasePath;
    options.maxSize = h->deps_.MaxUploadBytes;
    options.logger = h->log_.get();
    options.publicBaseURL = *publicURL;
    options.sharedLock = h->deps_.SharedLock;
    Handler* self = h.get();
    TusHooks hooks{
        [self](const CreateEvent& e) { return self->preCreate(e); },
        [self](const FinishEvent& e) { return self->preFinish(e); },
        [self](const std::string& id) { return self->completed(id); },
        [self] { return self->maxUploadBytes(); },
        [self] { return self->expiry(); },
        [self](const std::string& id) { self->expired(id); },
    };
    h->tus_ = std::make_unique<TusHandler>(std::move(*store), std::move(options), std::move(hooks));
    return h;
}

std::expected<Admission, HookResponse> Handler::preCreate(const CreateEvent& event) {
    const std::string& ip = event.clientIP;
    auto link = deps_.Uploads->ResolveToken(metaValue(event.metaData, "token"));
    if (!link) {
        if (is(link.error(), ErrLinkInvalid)) {
            if (deps_.Security) deps_.Security->RecordFailure(ip, "link_guess", "unbekannter upload-token beim datei-anmelden");
            return refuse(Refusal::LinkUnknown);
        }
        if (is(link.error(), ErrLinkExpired)) return refuse(Refusal::LinkExpired);
        if (is(link.error(), ErrLinkDisabled)) return refuse(Refusal::LinkDisabled);
        log_->Error(T("could not verify upload link", "Upload-Link nicht pruefbar"), {{"error", link.error()}});
        return refuse(Refusal::Internal);
    }
    auto settings = deps_.Settings->Get();
    if (!settings) {
        log_->Error(T("settings unreadable", "Einstellungen nicht lesbar"), {{"error", settings.error()}});
        return refuse(Refusal::Internal);
    }
    const std::int64_t limit = settings->MaxUploadBytes;
    if (limit > 0 && event.size > limit) return refuse(Refusal::TooLarge, limit);
    const std::string linkID = std::to_string(link->ID);

    if (event.isPartial) {
        // A piece of a parallel upload: it only has to belong to a usable link. The final upload that
        // assembles the pieces is the file that gets checked, recorded and placed.
        auto id = randomID();
        if (!id) return refuse(Refusal::Internal);
        return Admission{std::move(*id), AdmittedUpload{linkID, std::nullopt}.ToMetadata()};
    }
    for (const Metadata& part : event.partialMetaData) {
        // Pieces of another link are treated as unknown, so their existence is not revealed.
        if (AdmittedUpload::FromMetadata(part).linkID != linkID) return std::unexpected(Answer(TusAnswer::PartialUploadNotFound));
    }

    const std::string filename = metaValue(event.metaData, "filename");
    std::string pathText = metaValue(event.metaData, "relativePath");
    if (pathText.empty()) pathText = filename;
    auto cleanPath = services::SanitizeRelPath(pathText);
    if (!cleanPath) {
        log_->Warn(T("rejected illegal file path", "Unzulaessiger Dateipfad abgewiesen"), {{"ip", ip}, {"link", link->ID}});
        return refuse(Refusal::InvalidPath);
    }
    if (!services::TargetPath(link->TargetDir, *cleanPath)) return refuse(Refusal::InvalidPath);
    // Refused before a byte is sent: a folder that is a file or a link, or a path too long to create.
    if (services::Unplaceable(core::CleanPath(link->TargetDir), *cleanPath)) {
        log_->Warn(T("rejected a path that cannot be placed", "Nicht ablegbaren Pfad abgewiesen"),
                   {{"ip", ip}, {"link", link->ID}, {"file", *cleanPath}});
        return refuse(Refusal::InvalidPath);
    }
    const std::string checksum = normaliseChecksum(metaValue(event.metaData, "checksum"));
    if (!checksum.empty() && !isChecksum(checksum)) return refuse(Refusal::InvalidChecksum);

    auto id = randomID();
    if (!id) return refuse(Refusal::Internal);
    const AdmittedUpload admitted{linkID, AdmittedUpload::File{filename, pathText, *cleanPath, checksum}};
    if (auto st = deps_.Uploads->RegisterUpload(link->ID, *id, *cleanPath, event.size, checksum); !st) {
        log_->Error(T("could not record upload", "Upload nicht vermerkbar"), {{"error", st.error()}, {"link", link->ID}});
        return refuse(Refusal::Internal);
    }
    metrics::Global().uploadsStarted.Inc();
    log_->Info(T("upload registered", "Upload angemeldet"), {{"link", link->ID}, {"file", *cleanPath}, {"bytes", event.size}});
    return Admission{std::move(*id), admitted.ToMetadata()};
}

Result<std::optional<CompletedUpload>> Handler::completed(const std::string& id) const {
    auto file = deps_.Uploads->FindCompleted(id);
    if (!file) return fail(file.error());
    if (!*file) return std::optional<CompletedUpload>();
    CompletedUpload done;
    done.size = (*file)->Size;
    // Records from before these were kept answer without them.
    if (auto meta = ParseMetadata((*file)->TusMetadata)) done.metaData = std::move(*meta);
    std::string_view parts = (*file)->TusParts;
    while (!parts.empty()) {
        const auto space = parts.find(' ');
        if (space != 0) done.partialUploads.emplace_back(parts.substr(0, space));
        parts = space == std::string_view::npos ? std::string_view() : parts.substr(space + 1);
    }
    return std::optional<CompletedUpload>(std::move(done));
}

std::int64_t Handler::maxUploadBytes() const {
    auto settings = deps_.Settings->Get();
    return settings ? settings->MaxUploadBytes : deps_.MaxUploadBytes;
}

std::chrono::hours Handler::expiry() const {
    auto settings = deps_.Settings->Get();
    return std::chrono::hours(settings ? std::max<std::int64_t>(settings->UploadExpiryHours, 0) : 0);
}

void Handler::expired(const std::string& id) {
    if (auto st = deps_.Uploads->ExpireUpload(id); !st) {
        log_->Warn(T("could not remove record of expired upload", "Eintrag des abgelaufenen Uploads nicht loeschbar"),
                   {{"error", st.error()}, {"id", id}});
    }
}

std::optional<HookResponse> Handler::preFinish(const FinishEvent& event) {
    // Pieces wait in staging for the final upload that assembles them.
    if (event.isPartial) return std::nullopt;
    const std::string& stagingPath = event.files.dataPath;
    if (stagingPath.empty()) {
        log_->Error(T("no staging path for upload", "Kein Staging-Pfad zum Upload"), {{"upload", event.id}});
        return Refuse(Refusal::Internal);
    }
    // An earlier completion moved the file and was stopped before it finished: the file is in place, so
    // only the record and the staging info remain to be done. Placing it again would make a second copy.
    const std::string& placedPath = event.files.placedPath;
    if (!placedPath.empty()) {
        if (::access(stagingPath.c_str(), F_OK) != 0 && errno == ENOENT) {
            log_->Warn(T("finishing an interrupted completion", "Unterbrochenen Abschluss nachholen"),
                       {{"upload", event.id}, {"file", placedPath}});
            return finishPlaced(event, placedPath, event.files.serverChecksum, event.files.checksummed);
        }
    }
    const AdmittedUpload admitted = AdmittedUpload::FromMetadata(event.metaData);
    const AdmittedUpload::File file = admitted.file.value_or(AdmittedUpload::File{});
    const auto linkID = parseLinkID(admitted.linkID);
    if (!linkID) {
        log_->Error(T("upload without link assignment", "Upload ohne Link-Zuordnung"), {{"upload", event.id}});
        return Refuse(Refusal::Internal);
    }
    auto link = deps_.Uploads->GetLink(static_cast<std::int64_t>(*linkID));
    if (!link) {
        log_->Error(T("link for upload not found", "Link zum Upload nicht gefunden"), {{"error", link.error()}, {"link", *linkID}});
        return Refuse(Refusal::Internal);
    }
    if (!link->IsUsable()) {
        log_->Warn(T("rejected completion for expired link", "Abschluss fuer abgelaufenen Link abgewiesen"),
                   {{"link", link->ID}, {"upload", event.id}});
        discardStaging(event.files);
        return Refuse(Refusal::LinkInvalid);
    }
    if (auto settings = deps_.Settings->Get(); settings && settings->MaxUploadBytes > 0 && event.size > settings->MaxUploadBytes) {
        log_->Warn(T("upload exceeds size limit - discarded", "Upload ueberschreitet Groessenlimit - verworfen"),
                   {{"upload", event.id}, {"link", link->ID}, {"bytes", event.size}, {"limit", settings->MaxUploadBytes}});
        discardStaging(event.files);
        return Refuse(Refusal::TooLarge, settings->MaxUploadBytes);
    }
    const std::string expected = normaliseChecksum(file.checksum);
    auto computed = event.sha256.empty() ? hashFile(stagingPath) : Result<std::string>(event.sha256);
    if (!computed) {
        log_->Error(T("could not compute checksum", "Pruefsumme nicht berechenbar"), {{"error", computed.error()}, {"upload", event.id}});
        return Refuse(Refusal::Internal);
    }
    const std::string& cleanPath = file.cleanPath;
    if (!expected.empty() && expected != *computed) {
        log_->Error(T("checksum mismatch - file discarded", "Pruefsumme weicht ab - Datei verworfen"),
                    {{"upload", event.id}, {"link", link->ID}, {"file", cleanPath}, {"expected", expected}, {"computed", *computed}});
        if (auto st = deps_.Uploads->FailChecksum(event.id, *computed); !st) {
            log_->Error(T("could not record corrupt upload", "Beschaedigten Upload nicht vermerkbar"),
                        {{"error", st.error()}, {"upload", event.id}});
        }
        discardStaging(event.files);
        return Refuse(Refusal::ChecksumMismatch);
    }
    auto target = services::TargetPath(link->TargetDir, cleanPath);
    if (!target) {
        log_->Error(T("illegal target path", "Zielpfad unzulaessig"), {{"error", target.error()}, {"link", link->ID}});
        return Refuse(Refusal::InvalidPath);
    }
    if (!placedPath.empty()) {
        // A copy between file systems is named before its source is removed: a completion stopped in
        // between left this very file at its recorded name. The data file in staging is only a leftover.
        if (const auto there = hashFile(placedPath); there && *there == *computed) {
            ::unlink(stagingPath.c_str());
            return finishPlaced(event, placedPath, *computed, event.checksummed);
        }
    }
    // Each name is recorded in the info file before the file moves there (see finishPlaced).
    auto placed = placeFile(stagingPath, *target, link->TargetDir, [&](const std::string& candidate) {
        return recordPlacement(event.id, candidate, *computed, event.checksummed);
    });
    if (!placed) {
        if (is(placed.error(), ErrInvalidFileName)) {
            // A link or a file took a folder's place while the upload ran. The upload is kept: once the
            // way is clear, the client's next request places it.
            log_->Warn(T("upload path blocked", "Upload-Pfad versperrt"),
                       {{"error", placed.error()}, {"upload", event.id}, {"link", link->ID}});
            return Refuse(Refusal::InvalidPath);
        }
        log_->Error(T("could not move file to target directory", "Datei nicht ins Zielverzeichnis verschiebbar"),
                    {{"error", placed.error()}, {"from", stagingPath}, {"nach", *target}});
        return Refuse(is(placed.error(), ErrStorageFull) ? Refusal::StorageFull : Refusal::Internal);
    }
    return finishPlaced(event, *placed, *computed, event.checksummed);
}

Status Handler::recordPlacement(const std::string& id, const std::string& candidate, const std::string& checksum, bool checksummed) {
    const FileStore& store = tus_->Store();
    auto info = store.Get(id);
    if (!info) return fail(info.error());
    info->files.placedPath = candidate;
    info->files.serverChecksum = checksum;
    info->files.checksummed = checksummed;
    return store.WriteInfo(*info);
}

std::optional<HookResponse> Handler::finishPlaced(const FinishEvent& event, const std::string& placed, const std::string& computed,
                                                  bool checksummed) {
    const AdmittedUpload admitted = AdmittedUpload::FromMetadata(event.metaData);
    const AdmittedUpload::File file = admitted.file.value_or(AdmittedUpload::File{});
    const std::int64_t linkID = static_cast<std::int64_t>(parseLinkID(admitted.linkID).value_or(0));
    std::string expected = normaliseChecksum(file.checksum);
    // Checksums of every chunk vouch for the data as much as one announced for the whole file.
    if (expected.empty() && checksummed) expected = computed;
    const bool verified = !expected.empty() && expected == computed;
    // The record is completed before the info file goes: as long as the info file is there, a repeated
    // request finds the upload and ends up here again, and the client is never told "done" too early.
    domain::UploadedFile done;
    done.UploadLinkID = linkID;
    done.RelativePath = file.cleanPath;
    done.Size = event.size;
    done.TusID = event.id;
    done.Checksum = expected;
    done.ServerChecksum = computed;
    done.ChecksumVerified = verified;
    done.TusMetadata = EncodeMetadata(event.metaData);
    done.PlacedPath = placed;
    for (const auto& part : event.partialUploads) {
        if (!done.TusParts.empty()) done.TusParts += ' ';
        done.TusParts += part;
    }
    const FileStore& store = tus_->Store();
    const auto running = [&store](const std::string& tusID) { return ::access(store.InfoPath(tusID).c_str(), F_OK) == 0; };
    if (auto st = deps_.Uploads->CompleteUpload(std::move(done), running); !st) {
        log_->Error(T("could not update upload status", "Upload-Status nicht aktualisierbar"), {{"error", st.error()}, {"upload", event.id}});
        // A record that no longer exists cannot be completed later either; anything else may pass.
        if (!is(st.error(), ErrNotFound)) return Refuse(Refusal::Internal);
    }
    if (const std::string& hashPath = event.files.hashPath; !hashPath.empty()) {
        ::unlink(hashPath.c_str());
        RemoveLeftTemp(hashPath);
    }
    if (const std::string& infoPath = event.files.infoPath; !infoPath.empty()) {
        RemoveLeftTemp(infoPath);
        if (::unlink(infoPath.c_str()) != 0 && errno != ENOENT) {
            log_->Warn(T("could not remove staging info file", "Staging-Infodatei nicht loeschbar"),
                       {{"error", core::PathError("remove", infoPath, errno)}, {"path", infoPath}});
        }
    }
    metrics::Global().uploadsCompleted.Inc();
    log_->Info(T("upload finished", "Upload abgeschlossen"),
               {{"link", linkID}, {"file", placed}, {"bytes", event.size}, {"pruefsumme_bestaetigt", verified}});
    return std::nullopt;
}

}  // namespace uploader::upload
