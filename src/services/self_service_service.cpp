// Start-page passwords and the upload links they mint. Start checks the password against every active
// code and, when none matches, against a dummy hash too, so a miss costs a hash even with no codes; a
// minted link writes into its own dated folder below the code's base directory, and a visitor coming
// back that day is led to it again.
#include "services/self_service_service.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/password_hash.hpp"
#include "core/path.hpp"
#include "core/sentinels.hpp"
#include "core/utf8.hpp"
#include "services/storage_paths.hpp"
#include "services/upload_service.hpp"
#include "storage/repositories/self_service_repository.hpp"

namespace uploader::services {

namespace {

// Hashed once for dummyHash_ and used nowhere else; Start discards the result of comparing against
// it, so typing this text opens nothing.
constexpr std::string_view kDummyPassword = "uploader-dummy-start-page-password";
// The owner may write, the group may read and enter, others get nothing.
constexpr mode_t kDirMode = 0750;

// Zero and negative values fall back to the default: 0 gives 24, 48 stays 48.
std::int64_t ttlOrDefault(std::int64_t hours) { return hours > 0 ? hours : DefaultLinkTTLHours; }

Status checkPassword(const std::string& password) {
    if (password.size() < MinCodePasswordBytes) {
        return fail(ValidationError(fmt::format("Das Passwort muss mindestens {} Zeichen lang sein.", MinCodePasswordBytes)));
    }
    return {};
}

// Makes the directory while the code is being saved, so an unusable one is refused then and not at
// a visitor's first start. The directory stays when a later step of the caller fails.
Result<std::string> resolveAndCreate(UploadService& uploads, std::string_view typed) {
    auto dir = uploads.ResolveStorageDir(typed);
    if (!dir) return fail(dir.error());
    if (auto r = core::MkdirAll(*dir, kDirMode); !r) {
        return fail(ValidationError("Basisverzeichnis kann nicht angelegt werden: " + r.error().text()));
    }
    return dir;
}

}  // namespace

std::string mintedFolderName(const std::string& name, const core::Time& now) {
    // to_time_t takes only the system clock's own duration, hence the cast.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now.at));
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, so 125, 2, 7 prints as 2025-03-07. The day is
    // the local one, so the folder name changes at local midnight.
    return fmt::format("{}-{:04d}-{:02d}-{:02d}", Slugify(name), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

SelfServiceService::SelfServiceService(std::shared_ptr<storage::SelfServiceRepository> codes,
                                       std::shared_ptr<UploadService> uploads, std::string dummyHash)
    : codes_(std::move(codes)), uploads_(std::move(uploads)), dummyHash_(std::move(dummyHash)) {}

// Hashing can fail and a constructor cannot return a Result, so the hash is made before the object
// exists.
Result<std::shared_ptr<SelfServiceService>> SelfServiceService::Create(
    std::shared_ptr<storage::SelfServiceRepository> codes, std::shared_ptr<UploadService> uploads) {
    auto dummy = core::HashPassword(kDummyPassword);
    if (!dummy) return fail(wrap("dummy-hash erzeugen", dummy.error()));
    return std::make_shared<SelfServiceService>(std::move(codes), std::move(uploads), std::move(*dummy));
}

Result<StartedLink> SelfServiceService::Start(const std::string& rawName, const std::string& password) {
    const std::string name(core::TrimSpace(rawName));
    if (name.empty()) return fail(ErrNameRequired);
    // Create and Update store no empty password, so this refusal needs no hash.
    if (password.empty()) return fail(ErrStartDenied);
    auto active = codes_->FindActive();
    if (!active) return fail(active.error());

    // Points into *active, which must stay unchanged until the function returns.
    const domain::SelfServiceCode* taken = nullptr;
    // The first usable match wins, in the order FindActive returned. With three codes, a match on
    // the second costs two hashes and a miss four, the dummy included. A hash that cannot be
    // compared counts as no match, and so does a matching code that is no longer usable.
    for (const auto& code : *active) {
        auto match = core::compareArgon2(code.PasswordHash, password);
        if (match && *match && code.IsUsable()) {
            taken = &code;
            break;
        }
    }
    if (taken == nullptr) {
        (void)core::compareArgon2(dummyHash_, password);
        return fail(ErrStartDenied);
    }

    CreateLinkInput in;
    in.Label = fmt::format("{} ({})", name, taken->Label);
    // The folder name carries the local date, so TargetDir also stands for the day in the lookup
    // below.
    in.TargetDir = core::JoinPath(taken->BaseTargetDir, mintedFolderName(name, core::Now()));
    in.AbsoluteTarget = true;
    // A visitor who comes back on the same day keeps one link. Two starts at the same moment may both
    // mint; later starts then all get the older of the two.
    auto earlier = uploads_->FindUsableSelfServiceLink(taken->ID, name, in.TargetDir);
    if (!earlier) return fail(earlier.error());
    // The outer layer tells whether the lookup worked, the inner one whether it found a link. A
    // found link is handed back without computing a new lifetime.
    if (*earlier) return StartedLink{std::move(**earlier), true};
    // A lifetime reaching past the last instant a text can show ends there.
    const auto now = core::Now().at;
    // A stored lifetime of zero or less gets the default here too, so it cannot yield a link that
    // has already expired.
    const std::chrono::hours ttl(ttlOrDefault(taken->LinkTTLHours));
    // With 10 hours left before MaxTime and a ttl of 24, MaxTime is taken.
    in.ExpiresAt = core::InLocal(core::MaxTime - now < ttl ? core::MaxTime : now + ttl);
    in.Source = domain::SourceSelfService;
    // Name, code ID and TargetDir are what the next start searches by, so they must be stored just
    // as they are looked up.
    in.UploaderName = name;
    in.SelfServiceCodeID = taken->ID;
    auto minted = uploads_->CreateLink(std::move(in));
    if (!minted) return fail(minted.error());
    return StartedLink{std::move(*minted), false};
}

Result<domain::SelfServiceCode> SelfServiceService::Create(const CodeInput& in) {
    const std::string label(core::TrimSpace(in.Label));
    if (label.empty()) return fail(ValidationError("Bitte eine Bezeichnung angeben."));
    // The password is not trimmed, here or in Start, so spaces at its ends count.
    if (auto r = checkPassword(in.Password); !r) return fail(r.error());
    auto dir = resolveAndCreate(*uploads_, in.BaseTargetDir);
    if (!dir) return fail(dir.error());
    auto hash = core::HashPassword(in.Password);
    if (!hash) return fail(hash.error());

    domain::SelfServiceCode code;
    code.Label = label;
    code.PasswordHash = std::move(*hash);
    code.BaseTargetDir = std::move(*dir);
    code.LinkTTLHours = ttlOrDefault(in.LinkTTLHours);
    code.Active = in.Active;
    code.ExpiresAt = in.ExpiresAt;
    if (auto r = codes_->Create(code); !r) return fail(r.error());
    return code;
}

// An empty label, directory or password and a lifetime of zero or less keep the stored value.
// Active and ExpiresAt are always overwritten, so the caller must send the current ones: a default
// CodeInput switches the code off and clears its expiry. Changes gather in the loaded copy, and a
// failed check returns before Save.
Result<domain::SelfServiceCode> SelfServiceService::Update(std::int64_t id, const CodeInput& in) {
    auto code = codes_->FindByID(id);
    if (!code) {
        if (is(code.error(), ErrNotFound)) return fail(ErrCodeNotFound);
        return fail(code.error());
    }
    const std::string label(core::TrimSpace(in.Label));
    if (!label.empty()) code->Label = label;
    if (!core::TrimSpace(in.BaseTargetDir).empty()) {
        auto dir = resolveAndCreate(*uploads_, in.BaseTargetDir);
        if (!dir) return fail(dir.error());
        code->BaseTargetDir = std::move(*dir);
    }
    if (!in.Password.empty()) {
        if (auto r = checkPassword(in.Password); !r) return fail(r.error());
        auto hash = core::HashPassword(in.Password);
        if (!hash) return fail(hash.error());
        code->PasswordHash = std::move(*hash);
    }
    // No default here: with 48 stored, sending 0 leaves 48.
    if (in.LinkTTLHours > 0) code->LinkTTLHours = in.LinkTTLHours;
    code->Active = in.Active;
    code->ExpiresAt = in.ExpiresAt;
    if (auto r = codes_->Save(*code); !r) return fail(r.error());
    return code;
}

// Only a missing row is translated; other errors pass through unchanged.
Status SelfServiceService::Delete(std::int64_t id) {
    auto r = codes_->Delete(id);
    if (!r && is(r.error(), ErrNotFound)) return fail(ErrCodeNotFound);
    return r;
}

Result<std::vector<domain::SelfServiceCode>> SelfServiceService::List() { return codes_->FindAll(); }

}  // namespace uploader::services
