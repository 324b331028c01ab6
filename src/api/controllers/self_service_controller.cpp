// Start-page passwords (staff) and the two public endpoints: starting an upload with a name and a
// start-page password, and viewing a link by its token. Failed starts and unknown tokens are recorded as
// security events, so repeated guessing leads to a block.
#include "api/controllers/self_service_controller.hpp"

#include "api/controllers/link_controller.hpp"
#include "api/controllers/request_body.hpp"
#include "api/errors.hpp"
#include "core/sentinels.hpp"
#include "services/security_service.hpp"
#include "services/self_service_service.hpp"
#include "services/upload_service.hpp"

namespace uploader::api {

namespace {

// Shared by Create and Update, so both accept the same fields under the same rules. The first
// field of the wrong type ends the reading with a 400, and the service never sees a half-read
// input. ExpiresAt stays empty when the body has no expires_at or null.
Result<services::CodeInput> readCodeRequest(const http::Context& ctx) {
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    services::CodeInput in;
    const core::JsonFields fields(*body, "controllers.codeRequest");
    if (auto r = bodyField(fields.Read("label", in.Label)); !r) return fail(r.error());
    if (auto r = bodyField(fields.Read("password", in.Password)); !r) return fail(r.error());
    if (auto r = bodyField(fields.Read("base_target_dir", in.BaseTargetDir)); !r) return fail(r.error());
    if (auto r = bodyField(fields.Read("link_ttl_hours", in.LinkTTLHours)); !r) return fail(r.error());
    if (auto r = bodyField(fields.Read("active", in.Active)); !r) return fail(r.error());
    if (auto r = readTimeField(fields, "expires_at", in.ExpiresAt); !r) return fail(r.error());
    return in;
}

// Picks its keys by hand instead of using domain::ToJson, because the answer goes to anyone who
// holds the link token. A field added to UploadedFile therefore stays private until it is added
// here on purpose.
core::Json publicFile(const domain::UploadedFile& f) {
    core::Json j = core::Json::object();
    j["relative_path"] = f.RelativePath;
    j["size"] = f.Size;
    j["status"] = f.Status;
    // Null while the file has no completion time; the key itself is present in either case, so the
    // page can rely on it.
    j["completed_at"] = f.CompletedAt ? core::Json(core::FormatRFC3339(*f.CompletedAt)) : core::Json(nullptr);
    j["checksum"] = f.Checksum;
    j["verified"] = f.IsVerified();
    return j;
}

}  // namespace

// Sends the storage base path along with the codes, so the client needs no second request for it.
// The path comes from the upload service, which is the only use of that service in this class.
Status SelfServiceController::List(http::Context& ctx) const {
    auto codes = codes_->List();
    if (!codes) return fail(mapServiceError(codes.error()));
    core::Json list = core::Json::array();
    for (const auto& c : *codes) list.push_back(domain::ToJson(c));
    core::Json out = core::Json::object();
    out["codes"] = std::move(list);
    out["storage_base_path"] = uploads_->StorageBasePath();
    return ctx.JSON(out);
}

Status SelfServiceController::Create(http::Context& ctx) const {
    auto in = readCodeRequest(ctx);
    if (!in) return fail(in.error());
    auto code = codes_->Create(*in);
    if (!code) return fail(mapServiceError(code.error()));
    return ctx.JSON(domain::ToJson(*code), 201);
}

// Checks the ID before reading the body, so a bad ID is reported even when the body is bad too.
Status SelfServiceController::Update(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto in = readCodeRequest(ctx);
    if (!in) return fail(in.error());
    auto code = codes_->Update(*id, *in);
    if (!code) return fail(mapServiceError(code.error()));
    return ctx.JSON(domain::ToJson(*code));
}

Status SelfServiceController::Delete(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    if (auto r = codes_->Delete(*id); !r) return fail(mapServiceError(r.error()));
    ctx.res.status = 204;
    return {};
}

// Trades a name and a start-page password for a link. The token in the answer is what the client
// then passes to LinkInfo. The service may hand back an existing link instead of making a new one,
// and the status code tells which of the two happened.
Status PublicController::Start(http::Context& ctx) const {
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    std::string name;
    std::string password;
    const core::JsonFields fields(*body, "controllers.startRequest");
    if (auto r = bodyField(fields.Read("name", name)); !r) return r;
    if (auto r = bodyField(fields.Read("password", password)); !r) return r;
    auto started = selfService_->Start(name, password);
    if (!started) {
        // Only a denied start counts against the client's IP. Other failures go through
        // mapServiceError unrecorded, so a fault on the server side cannot lead to a block of an
        // honest user.
        if (is(started.error(), ErrStartDenied)) {
            // The security service may be absent; the 401 is then the same, just without a record.
            if (security_) {
                security_->RecordFailure(ctx.req.clientIP, services::KindBadPassword, services::DetailStartPassword);
            }
            return fail(Error::Status(401, std::string(ErrStartDenied.text)));
        }
        return fail(mapServiceError(started.error()));
    }
    // A reference into started, which must therefore live until the answer has been built.
    const auto& link = started->link;
    core::Json out = core::Json::object();
    out["token"] = link.Token;
    out["label"] = link.Label;
    out["expires_at"] = core::FormatRFC3339(link.ExpiresAt);
    // Only a newly minted link was created by this request.
    return ctx.JSON(out, started->reused ? 200 : 201);
}

// Resolves the token and leaves the answer to LinkInfoOf, so there is one place that decides what
// the public sees of a link.
Status PublicController::LinkInfo(http::Context& ctx) const {
    auto view = uploads_->ResolveTokenWithFiles(std::string(ctx.Param("token")));
    if (!view) {
        // Only an invalid link is recorded as a guess. Any other error says nothing about the
        // token, so it must not count against the client. The answer does not depend on whether a
        // recorder is present.
        if (is(view.error(), ErrLinkInvalid) && security_) {
            security_->RecordFailure(ctx.req.clientIP, services::KindLinkGuess, services::DetailUnknownLink);
        }
        return fail(mapServiceError(view.error()));
    }
    return LinkInfoOf(ctx, *view, uploads_->MaxUploadBytes());
}

// Static and given the size limit as an argument, so it can answer without a controller or its
// services. Keys are chosen one by one, as in publicFile: domain::ToJson on the link would publish
// whatever the staff view holds.
Status PublicController::LinkInfoOf(http::Context& ctx, const services::LinkWithFiles& view, std::int64_t maxUploadBytes) {
    const auto& link = view.link;
    core::Json list = core::Json::array();
    for (const auto& f : view.files) list.push_back(publicFile(f));
    core::Json out = core::Json::object();
    out["label"] = link.Label;
    out["uploader_name"] = link.UploaderName;
    out["expires_at"] = core::FormatRFC3339(link.ExpiresAt);
    // Tells the page only whether the link came from the start page, not the stored source text. A
    // link made by LinkController::Create has the source "manual".
    out["self_service"] = link.Source == domain::SourceSelfService;
    out["files"] = std::move(list);
    // The upload page refuses a larger file before sending a byte of it.
    out["max_upload_bytes"] = maxUploadBytes;
    return ctx.JSON(out);
}

}  // namespace uploader::api
