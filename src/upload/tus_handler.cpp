// The tus 1.0.0 protocol: creation, HEAD, PATCH, DELETE and concatenation over the file store. Every
// request that changes an upload holds that upload's lock for its length; a newer request asks a
// running one to stop and takes the lock over. An upload's offset only grows by bytes that are on disk.

#include "upload/tus_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <span>

#include "core/file_io.hpp"
#include "logging/language.hpp"
#include "upload/expiry.hpp"
#include "upload/refusal.hpp"
#include "upload/tus_answers.hpp"
#include "upload/tus_body_writer.hpp"
#include "upload/tus_headers.hpp"

namespace uploader::upload {

namespace {

// Compared as a whole string, so a value with a parameter appended does not match and is refused
// with 415.
constexpr std::string_view offsetContentType = "application/offset+octet-stream";

// The returned Status is a success even when the answer is a refusal: the request has been dealt
// with once its answer is written.
Status send(http::Context& ctx, const HookResponse& r) {
    WriteAnswer(ctx.res, r);
    return {};
}

Status answer(http::Context& ctx, TusAnswer a) { return send(ctx, Answer(a)); }

// Whether the request brings a body: a length above zero, or one sent in chunks.
bool hasBody(const http::Request& req) {
    // A chunked request carries no length to look at, so this header alone counts as a body, even
    // if no byte follows.
    if (req.headers.Has("Transfer-Encoding")) return true;
    const auto length = req.Header("Content-Length");
    return !length.empty() && length != "0";
}

// The request's Upload-Checksum; a refusal when it is there but unusable.
std::expected<std::optional<ExpectedChecksum>, TusAnswer> checksumOf(const http::Request& req) {
    // The two layers of the result differ in meaning: an error is a refusal to send, while an
    // empty optional means there is no checksum to meet. The unsupported algorithm is tested first
    // because it has an answer of its own; the other faults share one.
    auto parsed = ParseUploadChecksum(req.Header("Upload-Checksum"));
    if (parsed.fault == ChecksumHeaderFault::UnsupportedAlgorithm) return std::unexpected(TusAnswer::UnsupportedChecksumAlgorithm);
    if (parsed.fault) return std::unexpected(TusAnswer::InvalidUploadChecksum);
    return std::move(parsed.expected);
}

// "/abc/" gives "abc" and "//" gives an empty view, which dispatch treats as the creation URL.
// Slashes inside stay. The result points into s and is valid only as long as that text.
std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

Status TusHandler::internalError(http::Context& ctx, TusFault fault, const std::vector<logging::Attr>& attrs) const {
    return send(ctx, Fail(log(), fault, attrs));
}

// The locks read lockWait from the member options_, because the parameter has been moved from by
// then. This relies on options_ being declared before locks_ in the class, since members are
// initialized in declaration order.
TusHandler::TusHandler(FileStore store, TusOptions options, TusHooks hooks)
    : store_(std::move(store)), options_(std::move(options)), hooks_(std::move(hooks)), locks_(options_.lockWait) {
    if (options_.sharedLock) locks_.Share(*options_.sharedLock);
}

const logging::Logger& TusHandler::log() const { return options_.logger != nullptr ? *options_.logger : logging::Default(); }

// Finds the upload ID in the path, lets dispatch answer, then adds the headers that belong on the
// answers whatever their outcome. With the base path "/files/", the path "/files/X" leaves the ID
// X, and "/files" leaves an empty ID, which stands for creation.
Status TusHandler::Serve(http::Context& ctx) {
    // Prefix strip: the base path without its one trailing "/".
    std::string_view base = options_.basePath;
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view rest = ctx.req.path;
    // The character after the prefix must be a slash or the end of the path, so "/filesystem" is
    // not taken for something below "/files". A path that does not match is kept whole and goes
    // through the ID check as it is.
    if (!base.empty() && rest.size() >= base.size() && http::NormalizePath(rest.substr(0, base.size())) == http::NormalizePath(base) &&
        (rest.size() == base.size() || rest[base.size()] == '/')) {
        rest.remove_prefix(base.size());
    }
    const std::string_view id = trimSlashes(rest);
    Status st;
    if (!id.empty() && !IsUploadID(id)) {
        // idGuard: only our own IDs reach the store, so no path can point outside the staging directory.
        log().Warn(logging::T("rejected invalid upload id", "Ungueltige Upload-ID abgewiesen"),
                   {{"ip", ctx.req.clientIP}, {"path", std::string(ctx.req.path)}});
        st = answer(ctx, TusAnswer::NotFound);
    } else {
        st = dispatch(ctx, id);
    }
    // Set after the answer is chosen, so refusals for a bad ID or a wrong version carry it too.
    // For a request whose body is still to come, it is in place before the body writer's Finish
    // adds the status.
    ctx.res.headers.Set("Tus-Resumable", TusVersion);
    // The Location that create sets is built from the request's own Host header; a configured
    // public base URL is applied to it here.
    if (options_.publicBaseURL && ctx.res.headers.Has("Location")) {
        ctx.res.headers.Set("Location", RewriteLocation(ctx.res.headers.Get("Location"), *options_.publicBaseURL));
    }
    return st;
}

Status TusHandler::dispatch(http::Context& ctx, std::string_view idView) {
    std::string method = ctx.req.method;
    // Lets clients that can send only common methods reach PATCH and DELETE. The header wins over
    // the real method, and the tests below see only the result.
    if (const auto override = ctx.req.Header("X-HTTP-Method-Override"); !override.empty()) method = std::string(override);
    // Answered before the version check, because this is how a client learns which versions the
    // server speaks.
    if (method == "OPTIONS") return options(ctx);
    // The match is exact, and a request without the header fails it as well. Tus-Version in the
    // refusal tells the client what to use instead.
    if (ctx.req.Header("Tus-Resumable") != TusVersion) {
        ctx.res.headers.Set("Tus-Version", TusVersion);
        return answer(ctx, TusAnswer::UnsupportedVersion);
    }
    const std::string id(idView);
    if (id.empty()) {
        if (method == "POST") return create(ctx);
        // HTTP requires a 405 answer to name the methods that are allowed.
        ctx.res.headers.Set("Allow", "OPTIONS, POST");
        return answer(ctx, TusAnswer::MethodNotAllowed);
    }
    if (method == "HEAD") return head(ctx, id);
    if (method == "PATCH") return patch(ctx, id);
    if (method == "DELETE") return terminate(ctx, id);
    // Downloads are off: GET of an upload is refused like any other method.
    ctx.res.headers.Set("Allow", "OPTIONS, HEAD, PATCH, DELETE");
    return answer(ctx, TusAnswer::MethodNotAllowed);
}

Status TusHandler::options(http::Context& ctx) {
    ctx.res.status = 200;
    ctx.res.headers.Set("Tus-Version", TusVersion);
    ctx.res.headers.Set("Tus-Extension", TusExtensions);
    ctx.res.headers.Set("Tus-Checksum-Algorithm", ChecksumAlgorithms);
    // A limit of zero or less means none is configured, so no header is sent. The value is the
    // fixed option; the limit from the maxSize hook is applied only to uploads of deferred length,
    // through deferredLimit.
    if (options_.maxSize > 0) ctx.res.headers.Set("Tus-Max-Size", std::to_string(options_.maxSize));
    return {};
}

// Gives the smaller of the hook's limit and the fixed one, where zero or less means that side sets
// none: 100 and 500 give 100, 0 and 500 give 500, 100 and 0 give 100. With neither set the result
// is not positive, which callers read as unlimited. The hook is asked on each call, so a limit
// changed during an upload's life takes effect.
std::int64_t TusHandler::deferredLimit() const {
    const std::int64_t now = hooks_.maxSize ? hooks_.maxSize() : 0;
    if (now <= 0) return options_.maxSize;
    if (options_.maxSize <= 0) return now;
    return std::min(now, options_.maxSize);
}

// Checks the headers, settles the length, asks the preCreate hook and only then touches the store,
// so a refusal before store_.Create leaves no new upload behind. After that there are three ways
// on: a final upload is assembled from its pieces, a request with upload data hands its body to
// takeBody, and any other just gets its URL.
Status TusHandler::create(http::Context& ctx) {
    const auto& h = ctx.req.headers;
    // A body that is not upload data could only be dropped: refused before anything is created.
    if (hasBody(ctx.req) && h.Get("Content-Type") != offsetContentType) {
        return answer(ctx, TusAnswer::NotOffsetOctets);
    }
    auto checksum = checksumOf(ctx.req);
    if (!checksum) return answer(ctx, checksum.error());
    UploadInfo info;
    std::vector<UploadInfo> parts;
    const auto concat = ParseUploadConcat(h.Get("Upload-Concat"));
    if (!concat) return answer(ctx, TusAnswer::InvalidUploadConcat);
    info.isPartial = concat->isPartial;
    info.isFinal = concat->isFinal;

    // The pieces of a final upload stay locked until they are assembled and removed.
    std::vector<UploadLocks::Guard> partGuards;
    std::vector<std::string> partIDs;
    if (info.isFinal) {
        std::int64_t total = 0;
        for (const std::string& partID : concat->partIDs) {
            // A piece named twice is locked once, since a second Acquire would compete with the
            // lock this request already holds. It is still read and added each time: pieces A of
            // 10 bytes and B of 5, named as A B A, give a total of 25, three entries in parts and
            // two in partIDs.
            if (std::find(partIDs.begin(), partIDs.end(), partID) == partIDs.end()) {
                auto guard = locks_.Acquire(partID);
                // Returning here destroys partGuards, which gives back the pieces locked so far.
                if (!guard) return answer(ctx, TusAnswer::PartialUploadBusy);
                partGuards.push_back(std::move(guard));
                partIDs.push_back(partID);
            }
            auto part = store_.Get(partID);
            if (!part) {
                if (is(part.error(), ErrNotFound)) return answer(ctx, TusAnswer::PartialUploadNotFound);
                return internalError(ctx, TusFault::ReadPartialUpload, {{"error", part.error()}});
            }
            // A piece past its time is removed on the spot and reported as if it had never
            // existed.
            if (expireIfDue(*part)) return answer(ctx, TusAnswer::PartialUploadNotFound);
            if (!part->isPartial) return answer(ctx, TusAnswer::NotAPartialUpload);
            if (!IsComplete(*part)) return answer(ctx, TusAnswer::PartialUploadIncomplete);
            total += part->size;
            parts.push_back(std::move(*part));
        }
        if (parts.empty()) return answer(ctx, TusAnswer::FinalWithoutPartials);
        info.size = total;
    } else {
        const bool hasLength = h.Has("Upload-Length");
        const bool hasDefer = h.Has("Upload-Defer-Length");
        // Equal flags mean that both headers are there or neither is; both cases are refused.
        if (hasLength == hasDefer) return answer(ctx, TusAnswer::LengthOrDeferRequired);
        if (hasDefer) {
            if (h.Get("Upload-Defer-Length") != "1") return answer(ctx, TusAnswer::InvalidUploadDeferLength);
            info.sizeIsDeferred = true;
        } else {
            const auto len = ParseLength(h.Get("Upload-Length"));
            if (!len) return answer(ctx, TusAnswer::InvalidUploadLength);
            info.size = *len;
        }
    }
    // The sum of a final upload's pieces is checked here too, so concatenation cannot get round
    // the limit on a single upload.
    if (options_.maxSize > 0 && info.size > options_.maxSize) return answer(ctx, TusAnswer::MaxSizeExceeded);

    auto meta = ParseMetadata(h.Get("Upload-Metadata"));
    if (!meta) return answer(ctx, TusAnswer::InvalidUploadMetadata);

    // With a hook, the ID and the metadata to store are the ones it returns. The client's metadata
    // is moved into the event, so meta must not be read after this. A refusal from the hook is
    // sent in its own words.
    if (hooks_.preCreate) {
        CreateEvent event{ctx.req.clientIP, info.size, info.sizeIsDeferred, info.isPartial, info.isFinal, std::move(*meta), {}};
        for (const auto& p : parts) event.partialMetaData.push_back(p.metaData);
        auto admitted = hooks_.preCreate(event);
        if (!admitted) return send(ctx, admitted.error());
        info.id = std::move(admitted->id);
        info.metaData = std::move(admitted->metaData);
    } else {
        auto id = randomID();
        if (!id) return answer(ctx, TusAnswer::InternalError);
        info.id = std::move(*id);
        info.metaData = std::move(*meta);
    }
    if (info.isFinal) {
        // Taken from parts and not from partIDs, so the order and the repeats of the request are
        // kept. HEAD later rebuilds Upload-Concat from this list, after the pieces themselves are
        // gone.
        for (const auto& p : parts) info.partialUploads.push_back(p.id);
    }
    if (auto st = store_.Create(info); !st) {
        return internalError(ctx, TusFault::CreateUpload, {{"error", st.error()}, {"id", info.id}});
    }
    auto guard = locks_.Acquire(info.id);
    // Set before any body is written, so a client whose first body breaks off still learns where
    // to resume.
    ctx.res.headers.Set("Location", location(ctx.req, info.id));

    std::optional<HookResponse> refusal;
    if (info.isFinal) {
        // The pieces are deleted only after the data is joined and the info saved. A failure in
        // either step returns early and leaves them in place.
        if (auto st = store_.Concat(info, parts); !st) {
            return internalError(ctx, TusFault::ConcatenateUploads, {{"error", st.error()}, {"id", info.id}});
        }
        // Equal offset and size are what IsComplete tests; without this the completion hook below
        // would be skipped for an upload of nonzero size.
        info.offset = info.size;
        if (auto st = store_.WriteInfo(info); !st) {
            return internalError(ctx, TusFault::SaveUploadInfo, {{"error", st.error()}, {"id", info.id}});
        }
        // The final upload holds every byte now; the pieces are no longer needed.
        for (const auto& partID : partIDs) {
            // A piece that cannot be removed costs only disk space by now, so it is logged and the
            // creation goes on. Using partIDs deletes a repeated piece once.
            if (auto st = store_.Terminate(partID); !st) {
                log().Warn("could not remove partial upload", {{"error", st.error()}, {"id", partID}});
            }
        }
        refusal = finishIfComplete(info);
    } else if (h.Get("Content-Type") == offsetContentType) {
        // Both info and guard are moved away and must not be used after this. An empty result
        // means the body writer is installed and will answer 201 in Finish; a refusal found before
        // the body is read comes back here, with Upload-Offset already set.
        refusal = takeBody(ctx, std::move(info), std::move(guard), 201, true, std::move(*checksum));
    } else {
        refusal = finishIfComplete(info);  // an empty upload is complete on creation
        if (!IsComplete(info)) setExpires(ctx.res, info.id);
    }
    if (refusal) return send(ctx, *refusal);
    // With a body writer installed the outcome is not known yet, so the status is left to it.
    if (!ctx.req.bodySink) ctx.res.status = 201;
    return {};
}

// Takes the upload's lock although it mainly reads: no body is being written while the offset is
// looked up, so the client can resume from the number it gets.
Status TusHandler::head(http::Context& ctx, const std::string& id) {
    auto guard = locks_.Acquire(id);
    if (!guard) return answer(ctx, TusAnswer::UploadBusy);
    auto info = store_.Get(id);
    // Set ahead of the branches so that the error answers and the answer for a completed upload
    // have it too. A cached offset would send a resuming client to the wrong position.
    ctx.res.headers.Set("Cache-Control", "no-store");
    if (!info) {
        // An ID that is absent from the store may belong to an upload that has completed, so the
        // completed hook is asked before the answer is 404.
        if (is(info.error(), ErrNotFound)) return headOfCompleted(ctx, id);
        return internalError(ctx, TusFault::ReadUpload, {{"error", info.error()}, {"id", id}});
    }
    if (expireIfDue(*info)) return answer(ctx, TusAnswer::UploadNotFound);
    // A completion that failed for a passing reason (its files were kept) is tried again here, so a
    // client that resumes is never told that an upload which was not placed is done.
    if (!info->isPartial) {
        if (auto refusal = finishIfComplete(*info)) return send(ctx, *refusal);
    }
    ctx.res.status = 200;
    ctx.res.headers.Set("Upload-Offset", std::to_string(info->offset));
    if (info->sizeIsDeferred) {
        ctx.res.headers.Set("Upload-Defer-Length", "1");
    } else {
        ctx.res.headers.Set("Upload-Length", std::to_string(info->size));
    }
    describe(ctx, info->metaData, info->isPartial, info->partialUploads);
    // A complete piece still waits in staging for its final upload, and expires like any other.
    if (info->isPartial || !IsComplete(*info)) setExpires(ctx.res, id);
    return {};
}

// Gives back what creation was told. For a final upload of pieces a and b, Upload-Concat is
// "final;" followed by the URL of a, one space and the URL of b.
void TusHandler::describe(http::Context& ctx, const Metadata& meta, bool isPartial,
                          const std::vector<std::string>& parts) const {
    if (!meta.empty()) ctx.res.headers.Set("Upload-Metadata", EncodeMetadata(meta));
    if (isPartial) ctx.res.headers.Set("Upload-Concat", "partial");
    if (!parts.empty()) {
        std::string v = "final;";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) v += ' ';
            v += location(ctx.req, parts[i]);
        }
        ctx.res.headers.Set("Upload-Concat", v);
    }
}

// Whenever this returns nothing, the answer is already written: 404 without a hook or a record,
// 500 when the lookup failed. Callers then return at once and must not write another.
std::optional<CompletedUpload> TusHandler::findCompleted(http::Context& ctx, const std::string& id) {
    if (!hooks_.completed) {
        (void)answer(ctx, TusAnswer::UploadNotFound);
        return std::nullopt;
    }
    auto done = hooks_.completed(id);
    if (!done) {
        (void)internalError(ctx, TusFault::LookUpCompletedUpload, {{"error", done.error()}, {"id", id}});
        return std::nullopt;
    }
    if (!*done) (void)answer(ctx, TusAnswer::UploadNotFound);
    return std::move(*done);
}

// Offset and length are both the stored size, which is how a tus client recognizes a finished
// upload.
Status TusHandler::headOfCompleted(http::Context& ctx, const std::string& id) {
    const auto done = findCompleted(ctx, id);
    if (!done) return {};
    ctx.res.status = 200;
    ctx.res.headers.Set("Upload-Offset", std::to_string(done->size));
    ctx.res.headers.Set("Upload-Length", std::to_string(done->size));
    describe(ctx, done->metaData, false, done->partialUploads);
    return {};
}

// Serves a client that missed the answer to its last PATCH and tries again. For a completed upload
// of 100 bytes, offset 60 gets 409 with Upload-Offset 100, offset 100 with a body gets 413, and
// offset 100 without a body gets 204. An upload made of pieces is refused before any of this.
Status TusHandler::patchOfCompleted(http::Context& ctx, const std::string& id, std::int64_t offset) {
    const auto done = findCompleted(ctx, id);
    if (!done) return {};
    if (!done->partialUploads.empty()) return answer(ctx, TusAnswer::FinalUploadUnmodifiable);
    ctx.res.headers.Set("Upload-Offset", std::to_string(done->size));
    if (offset != done->size) return answer(ctx, TusAnswer::MismatchedOffset);
    if (hasBody(ctx.req)) return answer(ctx, TusAnswer::BodyExceedsLength);
    ctx.res.status = 204;
    return {};
}

Status TusHandler::terminateOfCompleted(http::Context& ctx, const std::string& id) {
    // The placed file belongs to the link's owner now; the upload's URL never deletes it.
    if (!findCompleted(ctx, id)) return {};
    return answer(ctx, TusAnswer::CompletedUploadUndeletable);
}

// The header checks come before Acquire, because taking the lock asks a request already running on
// this upload to stop. A malformed PATCH therefore does not interrupt a good one.
Status TusHandler::patch(http::Context& ctx, const std::string& id) {
    if (ctx.req.Header("Content-Type") != offsetContentType) return answer(ctx, TusAnswer::NotOffsetOctets);
    const auto offset = ParseLength(ctx.req.Header("Upload-Offset"));
    if (!offset) return answer(ctx, TusAnswer::InvalidUploadOffset);
    auto checksum = checksumOf(ctx.req);
    if (!checksum) return answer(ctx, checksum.error());
    auto guard = locks_.Acquire(id);
    if (!guard) return answer(ctx, TusAnswer::UploadBusy);
    auto info = store_.Get(id);
    if (!info) {
        if (is(info.error(), ErrNotFound)) return patchOfCompleted(ctx, id, *offset);
        return internalError(ctx, TusFault::ReadUpload, {{"error", info.error()}, {"id", id}});
    }
    if (expireIfDue(*info)) return answer(ctx, TusAnswer::UploadNotFound);
    if (info->isFinal) return answer(ctx, TusAnswer::FinalUploadUnmodifiable);
    // Only an exact match lets the body be appended without a gap or an overlap. If 50 bytes are
    // stored and the client says 40, it gets 409 with Upload-Offset 50 and can continue from
    // there.
    if (*offset != info->offset) {
        ctx.res.headers.Set("Upload-Offset", std::to_string(info->offset));
        return answer(ctx, TusAnswer::MismatchedOffset);
    }

    // Records that this request fixes a deferred length. The new size is only in memory at first;
    // Finish writes the info file once the request has succeeded, so a refused one leaves the
    // stored length deferred.
    bool declared = false;
    if (ctx.req.headers.Has("Upload-Length")) {
        const auto len = ParseLength(ctx.req.Header("Upload-Length"));
        if (!len) return answer(ctx, TusAnswer::InvalidUploadLength);
        if (!info->sizeIsDeferred) {
            // Repeating the known length is accepted; only a different one is refused.
            if (*len != info->size) return answer(ctx, TusAnswer::UploadLengthFixed);
        } else {
            // A length equal to the offset is allowed: with 50 bytes stored, declaring 50
            // completes the upload with an empty body.
            if (*len < info->offset) return answer(ctx, TusAnswer::UploadLengthBelowOffset);
            // A deferred upload had no length to measure at creation, so the limit is applied when
            // the length arrives.
            if (const auto limit = deferredLimit(); limit > 0 && *len > limit) return answer(ctx, TusAnswer::MaxSizeExceeded);
            info->size = *len;
            info->sizeIsDeferred = false;
            declared = true;
        }
    }
    // The guard travels into the body writer together with info, so the lock stays held after this
    // method returns, until Finish releases it.
    if (auto refusal = takeBody(ctx, std::move(*info), std::move(guard), 204, false, std::move(*checksum), declared)) {
        return send(ctx, *refusal);
    }
    return {};
}

Status TusHandler::terminate(http::Context& ctx, const std::string& id) {
    auto guard = locks_.Acquire(id);
    if (!guard) return answer(ctx, TusAnswer::UploadBusy);
    // Drops the running hash kept in memory, so none outlives the upload's files. If the removal
    // below fails, a later PATCH can still resume the hash from disk.
    hashes_.Drop(id);
    if (auto st = store_.Terminate(id); !st) {
        if (is(st.error(), ErrNotFound)) return terminateOfCompleted(ctx, id);
        return internalError(ctx, TusFault::TerminateUpload, {{"error", st.error()}, {"id", id}});
    }
    ctx.res.status = 204;
    return {};
}

// A failure is only logged, because the saved state is a shortcut: the hash can be worked out
// again from the data file. When vouch is false, the state is saved without the claim that its
// bytes were checked against a checksum.
void TusHandler::saveHash(const std::string& id, const RunningHash& hash, bool vouch) const {
    if (auto st = store_.SaveHashState(id, hash.Serialize(vouch)); !st) {
        log().Warn("could not save upload checksum", {{"error", st.error()}, {"id", id}});
    }
}

// An empty result means there is nothing to refuse: the upload is not complete, no hook is set, or
// the hook accepted it. HEAD calls this again for an upload still in the store, so the hook can
// see the same upload more than once.
std::optional<HookResponse> TusHandler::finishIfComplete(const UploadInfo& info, const RunningHash* hash) {
    if (!IsComplete(info) || !hooks_.preFinish) return std::nullopt;
    FinishEvent event{info.id, info.size, info.metaData, info.files, info.isPartial, info.isFinal, info.partialUploads, {}};
    if (!info.isPartial) {
        // The running hash counts only if it covers the whole upload; one that stands at 80 of 100
        // bytes is passed over and the digest comes from disk. If that fails too, the event goes
        // out without a digest.
        if (hash != nullptr && hash->Offset() == info.size) {
            event.sha256 = hash->HexDigest();
            event.checksummed = hash->Checksummed();
        } else if (auto resumed = RunningHash::Resume(store_.HashPath(info.id), store_.DataPath(info.id), info.size)) {
            // A final upload, or a state lost in a crash: hashed from the file (or its missing tail).
            event.sha256 = resumed->HexDigest();
            event.checksummed = resumed->Checksummed();
        }
    }
    return hooks_.preFinish(event);
}

void TusHandler::setExpires(http::Response& res, const std::string& id) const {
    const auto expiry = hooks_.expiry ? hooks_.expiry() : std::chrono::hours(0);
    if (expiry <= std::chrono::hours(0)) return;
    const auto last = LastActivity(store_, id);
    // When the last activity cannot be read, the time is counted from now. Activity at 10:00 with
    // an expiry of 24 hours gives 10:00 the next day.
    res.headers.Set("Upload-Expires", HTTPDate(last.value_or(std::chrono::system_clock::now()) + expiry));
}

// Returns true once the upload is gone, and callers then answer as for an unknown ID. They hold
// the upload's lock when they call, so no body is being written to the files removed here.
bool TusHandler::expireIfDue(const UploadInfo& info) {
    const auto expiry = hooks_.expiry ? hooks_.expiry() : std::chrono::hours(0);
    if (expiry <= std::chrono::hours(0)) return false;
    // A completion in progress has moved or is moving the data: it is finished, never expired.
    if (!info.files.placedPath.empty()) return false;
    const auto last = LastActivity(store_, info.id);
    // An upload exactly as old as the expiry is due. One whose last activity cannot be read is
    // kept.
    if (!last || std::chrono::system_clock::now() - *last < expiry) return false;
    hashes_.Drop(info.id);
    // Files that are already gone count as removed. After any other failure the upload is treated
    // as still alive and the request carries on with it.
    if (auto st = store_.Terminate(info.id); !st && !is(st.error(), ErrNotFound)) {
        log().Warn(logging::T("could not remove expired upload", "Abgelaufenen Upload nicht loeschbar"),
                   {{"error", st.error()}, {"id", info.id}});
        return false;
    }
    log().Info(logging::T("expired upload removed", "Abgelaufenen Upload entfernt"),
               {{"id", info.id}, {"reason", "expired"}, {"bytes", info.offset}});
    if (hooks_.expired) hooks_.expired(info.id);
    return true;
}

// The base paths "/files" and "/files/" give the same URL, and an empty one becomes "/". Scheme
// and host are those of the current request, so the same upload can be named differently to
// clients that arrive by different hosts.
std::string TusHandler::location(const http::Request& req, std::string_view id) const {
    std::string base = options_.basePath;
    if (base.empty() || base.back() != '/') base += '/';
    return std::string(req.secure ? "https" : "http") + "://" + std::string(req.Header("Host")) + base + std::string(id);
}

}  // namespace uploader::upload
