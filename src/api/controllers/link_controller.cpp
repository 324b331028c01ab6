// Admin endpoints for upload links and their storage: list, create, read, change, activate, delete, purge
// files, storage overview and health. Controllers only translate: JSON fields in, an UploadService call,
// its errors mapped by mapServiceError, JSON out.
#include "api/controllers/link_controller.hpp"

#include "api/controllers/request_body.hpp"
#include "api/errors.hpp"
#include "api/middlewares/auth.hpp"
#include "services/upload_service.hpp"

namespace uploader::api {

// Target is written only after the text has parsed, so a failed read leaves it as it was. Since
// null is treated like a missing key, a caller cannot tell the two apart: null is no way to ask
// for an expiry to be removed.
Status readTimeField(const core::JsonFields& fields, std::string_view key, std::optional<core::Time>& target) {
    const core::Json* v = fields.Find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return fail(Error::Status(400, "ungültiger Request-Body"));
    auto t = core::ParseTime(v->get<std::string>());
    if (!t) return fail(Error::Status(400, "ungültiger Request-Body"));
    target = *t;
    return {};
}

// The counts come from the caller and are not looked up here. List passes the real numbers; the
// answers for a single link pass 0 for both, so a 0 there says nothing about the files of an
// existing link. An empty base URL leaves its key out instead of sending an empty text.
core::Json linkResponse(const domain::UploadLink& link, std::int64_t fileCount, std::int64_t completeCount,
                        const std::string& publicBaseURL) {
    core::Json j = domain::ToJson(link);
    j["file_count"] = fileCount;
    j["complete_count"] = completeCount;
    j["expired"] = link.IsExpired();
    if (!publicBaseURL.empty()) j["public_base_url"] = publicBaseURL;
    return j;
}

namespace {

// A text field that changes only when the body has it: a missing key or null leaves target empty.
Status readChangedText(const core::JsonFields& fields, std::string_view key, std::optional<std::string>& target) {
    // Looked up before reading because a plain string could not tell a missing key from an empty
    // text. With {"label": ""} the target holds an empty text, which is a change; with {} or
    // {"label": null} it stays empty, which means keep.
    const core::Json* v = fields.Find(key);
    if (v == nullptr || v->is_null()) return {};
    std::string text;
    if (auto r = bodyField(fields.Read(key, text)); !r) return r;
    target = std::move(text);
    return {};
}

// A link without an entry counts as 0. The lookup uses find because the map is const and
// operator[] would insert.
std::int64_t countOf(const std::map<std::int64_t, std::int64_t>& m, std::int64_t id) {
    const auto it = m.find(id);
    return it == m.end() ? 0 : it->second;
}

}  // namespace

// Fetches the counts once for all links and joins them by ID, instead of asking per link. If link
// 7 has 3 in the map of all files and 2 in the map of complete ones, it gets file_count 3 and
// complete_count 2; a link in neither map gets 0 and 0. If either call fails, the whole list
// fails, so no link is shown with made-up counts.
Status LinkController::List(http::Context& ctx) const {
    auto links = uploads_->AllLinks();
    if (!links) return fail(mapServiceError(links.error()));
    auto counts = uploads_->FileCounts();
    if (!counts) return fail(mapServiceError(counts.error()));
    core::Json list = core::Json::array();
    for (const auto& l : *links) {
        list.push_back(linkResponse(l, countOf(counts->all, l.ID), countOf(counts->complete, l.ID), publicBaseURL_));
    }
    core::Json out = core::Json::object();
    out["links"] = std::move(list);
    out["storage_base_path"] = uploads_->StorageBasePath();
    if (!publicBaseURL_.empty()) out["public_base_url"] = publicBaseURL_;
    return ctx.JSON(out);
}

// Reads every field before calling the service, so one field of the wrong type means that no link
// is created.
Status LinkController::Create(http::Context& ctx) const {
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    services::CreateLinkInput in;
    std::optional<core::Time> expires;
    const core::JsonFields fields(*body, "controllers.createLinkRequest");
    if (auto r = bodyField(fields.Read("label", in.Label)); !r) return r;
    if (auto r = bodyField(fields.Read("target_dir", in.TargetDir)); !r) return r;
    if (auto r = readTimeField(fields, "expires_at", expires); !r) return r;
    if (auto r = bodyField(fields.Read("note", in.Note)); !r) return r;
    // Assigned only when the body had a time; otherwise the default of CreateLinkInput reaches the
    // service.
    if (expires) in.ExpiresAt = *expires;
    if (const auto user = CurrentUser(ctx)) in.CreatedByID = user->ID;
    // Set here and not read from the body, so a client can choose neither an absolute target nor
    // the source of its link.
    in.AbsoluteTarget = false;
    in.Source = "manual";
    auto link = uploads_->CreateLink(std::move(in));
    if (!link) return fail(mapServiceError(link.error()));
    // A link just created has no files yet, so both counts are truly 0.
    return ctx.JSON(linkResponse(*link, 0, 0, publicBaseURL_), 201);
}

Status LinkController::Get(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto link = uploads_->GetLink(*id);
    if (!link) return fail(mapServiceError(link.error()));
    return ctx.JSON(linkResponse(*link, 0, 0, publicBaseURL_));
}

// GetLink runs first so that an ID it cannot resolve is answered with its error, whatever the file
// lookup would give for such an ID.
Status LinkController::Files(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto link = uploads_->GetLink(*id);
    if (!link) return fail(mapServiceError(link.error()));
    auto files = uploads_->FilesOf(link->ID);
    if (!files) return fail(mapServiceError(files.error()));
    core::Json out = core::Json::array();
    for (const auto& f : *files) out.push_back(domain::ToJson(f));
    return ctx.JSON(out);
}

Status LinkController::SetActive(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    bool active = false;
    const core::JsonFields fields(*body, "controllers.setActiveRequest");
    if (auto r = bodyField(fields.Read("active", active)); !r) return r;
    auto link = uploads_->SetActive(*id, active);
    if (!link) return fail(mapServiceError(link.error()));
    // The empty base URL keeps public_base_url out of this answer, unlike those of Get and Update.
    return ctx.JSON(linkResponse(*link, 0, 0, ""));
}

// Collects the changes as optionals, where an empty one means the body did not ask for that
// change. A body of {"note": ""} reaches the service with an empty note to store and with label
// and expiry unset. All fields are read before the single service call, so a bad expires_at also
// keeps a valid label from being changed.
Status LinkController::Update(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    services::UpdateLinkInput in;
    const core::JsonFields fields(*body, "controllers.updateLinkRequest");
    if (auto r = readChangedText(fields, "label", in.Label); !r) return r;
    if (auto r = readChangedText(fields, "note", in.Note); !r) return r;
    if (auto r = readTimeField(fields, "expires_at", in.ExpiresAt); !r) return r;
    auto link = uploads_->UpdateLink(*id, std::move(in));
    if (!link) return fail(mapServiceError(link.error()));
    return ctx.JSON(linkResponse(*link, 0, 0, publicBaseURL_));
}

Status LinkController::Delete(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    if (auto r = uploads_->DeleteLink(*id); !r) return fail(mapServiceError(r.error()));
    // A 204 has no body, so the status is set directly instead of going through ctx.JSON.
    ctx.res.status = 204;
    return {};
}

// Success does not mean that the link has no files left: skipped files are reported next to the
// deleted ones, so a client has to look at skipped_files as well.
Status LinkController::PurgeFiles(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto result = uploads_->PurgeLinkFiles(*id);
    if (!result) return fail(mapServiceError(result.error()));
    core::Json out = core::Json::object();
    out["deleted_files"] = result->deleted_files;
    out["skipped_files"] = result->skipped_files;
    out["deleted_bytes"] = result->deleted_bytes;
    return ctx.JSON(out);
}

Status LinkController::StorageOverview(http::Context& ctx) const {
    auto report = uploads_->StorageOverview();
    if (!report) return fail(mapServiceError(report.error()));
    return ctx.JSON(services::ToJson(*report));
}

// A storage failure is the result of this check, not an error of the request. It is therefore
// written as a normal JSON answer with status 503, which keeps the path and the reason together,
// instead of being returned through fail.
Status LinkController::StorageHealth(http::Context& ctx) const {
    const auto health = uploads_->StorageStatus();
    core::Json out = core::Json::object();
    if (health.status) {
        out["status"] = "ok";
        out["pfad"] = health.path;
        return ctx.JSON(out);
    }
    out["status"] = "gestört";
    out["pfad"] = health.path;
    // The error may be read only on this path, where the status is known to have failed.
    out["fehler"] = health.status.error().text();
    return ctx.JSON(out, 503);
}

}  // namespace uploader::api
