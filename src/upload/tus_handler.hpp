#pragma once

// The tus server's interface: its hooks (admission, completion, size limits), its options and the
// events it hands to the hooks. Everything the link rules decide reaches it through TusHooks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "upload/background_flushes.hpp"
#include "upload/chunk_checksum.hpp"
#include "upload/file_store.hpp"
#include "upload/metadata.hpp"
#include "upload/public_location.hpp"
#include "upload/running_hash.hpp"
#include "upload/running_hashes.hpp"
#include "upload/upload_locks.hpp"

namespace uploader::upload {

enum class TusFault;

inline constexpr std::string_view TusVersion = "1.0.0";
inline constexpr std::string_view TusExtensions =
    "creation,creation-with-upload,termination,concatenation,creation-defer-length,checksum,expiration";

// A complete answer that a hook sends instead of the protocol's own.
struct HookResponse {
    int status = 500;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What the admission hook sees of a creation request.
struct CreateEvent {
    std::string clientIP;  // the client's address after the proxy-trust rules
    std::int64_t size = 0;  // 0 when deferred
    bool sizeIsDeferred = false;
    bool isPartial = false;
    bool isFinal = false;
    Metadata metaData;  // the client's, parsed from Upload-Metadata
    std::vector<Metadata> partialMetaData;  // a final upload's pieces, as stored at their admission
};

// An admitted creation: the upload's ID and the metadata stored in place of the client's.
struct Admission {
    std::string id;
    Metadata metaData;
};

// What the completion hook sees once the last byte of an upload is stored.
struct FinishEvent {
    std::string id;
    std::int64_t size = 0;
    Metadata metaData;
    StagingFiles files;
    bool isPartial = false;
    bool isFinal = false;
    std::vector<std::string> partialUploads;  // a final upload's pieces, by ID
    std::string sha256;  // of the whole data, lower-case hex; empty when it could not be computed
    // Every byte arrived in a request whose sha256 Upload-Checksum matched: the data is as the client sent it.
    bool checksummed = false;
};

// What an upload that was completed, and whose staging files are gone, still answers with.
struct CompletedUpload {
    std::int64_t size = 0;
    Metadata metaData;                        // as answered while it ran
    std::vector<std::string> partialUploads;  // a final upload's pieces, by ID; empty for any other
};

struct TusHooks {
    // Runs after the length checks, before anything is stored. Empty: a random ID and the client's metadata.
    std::function<std::expected<Admission, HookResponse>(const CreateEvent&)> preCreate;
    // Runs before the answer to the request that delivered the last byte; a response replaces that answer.
    std::function<std::optional<HookResponse>(const FinishEvent&)> preFinish;
    // An upload that was completed and whose staging files are gone; nothing when unknown. A client
    // whose answer to the last byte was lost asks again and learns that it is done, instead of starting
    // the upload anew.
    std::function<Result<std::optional<CompletedUpload>>(const std::string& id)> completed;
    // The largest upload allowed now, in bytes; 0 or empty: no limit beyond TusOptions::maxSize.
    std::function<std::int64_t()> maxSize;
    // How long an unfinished upload is kept after its last new byte; zero or empty: for ever.
    std::function<std::chrono::hours()> expiry;
    // A request found the upload expired and removed its staging files; its record goes too.
    std::function<void(const std::string& id)> expired;
};

struct TusOptions {
    std::string basePath = "/api/v1/upload/tus/";  // with its trailing "/"
    std::int64_t maxSize = 0;                       // 0: no limit at this level
    std::chrono::milliseconds lockWait{3000};       // how long a request waits for a busy upload
    const logging::Logger* logger = nullptr;        // nullptr: the process's default logger
    std::optional<PublicBaseURL> publicBaseURL;     // set: Location answers point there
    std::optional<UploadLocks::Shared> sharedLock;  // set: other instances share the uploads
};

// A tus 1.0.0 server over our HTTP layer (core protocol plus creation, creation-with-upload, termination,
// concatenation, creation-defer-length and checksum), storing uploads in a FileStore.
class TusHandler {
public:
    TusHandler(FileStore store, TusOptions options, TusHooks hooks);

    // Serves one request; the path may still carry the base path, which is removed first. Mount it for
    // every method on the base path and below, as a streaming route.
    Status Serve(http::Context& ctx);
    // Serve as a route handler; the TusHandler must outlive the application.
    http::Handler HTTPHandler() {
        return [this](http::Context& ctx) { return Serve(ctx); };
    }

    const FileStore& Store() const { return store_; }
    // The upload's lock when no request holds or waits for it; an empty guard otherwise.
    UploadLocks::Guard TryLock(const std::string& id) { return locks_.TryAcquire(id); }
    // Drops what memory keeps of an upload whose files were removed.
    void Forget(const std::string& id) { hashes_.Drop(id); }

private:
    Status dispatch(http::Context& ctx, std::string_view id);
    Status options(http::Context& ctx);
    Status create(http::Context& ctx);
    Status head(http::Context& ctx, const std::string& id);
    Status patch(http::Context& ctx, const std::string& id);
    Status terminate(http::Context& ctx, const std::string& id);
    // The same for an upload that is no longer in the store: answered from its completion when it was
    // completed, else 404.
    Status headOfCompleted(http::Context& ctx, const std::string& id);
    Status patchOfCompleted(http::Context& ctx, const std::string& id, std::int64_t offset);
    Status terminateOfCompleted(http::Context& ctx, const std::string& id);
    // The completion of id; nothing (after answering 404 or 500) when there is none to answer from.
    std::optional<CompletedUpload> findCompleted(http::Context& ctx, const std::string& id);
    // Upload-Metadata and, for a final upload, Upload-Concat.
    void describe(http::Context& ctx, const Metadata& meta, bool isPartial, const std::vector<std::string>& parts) const;
    // What a deferred upload may grow to: the tighter of the limit at start-up (which creations are held
    // to) and the one of the current settings, which an upload without a length meets only as it grows.
    std::int64_t deferredLimit() const;

    class BodyWriter;
    // Leaves the request body to a BodyWriter that appends it to the data file from info.offset on and
    // then answers with status (and Upload-Offset); a refusal when the body cannot be taken. declared:
    // this request set info's length, which is stored only when the request succeeds; checksum: what
    // the body must hash to, from Upload-Checksum.
    std::optional<HookResponse> takeBody(http::Context& ctx, UploadInfo info, UploadLocks::Guard guard, int status,
                                         bool offsetOnRefusal, std::optional<ExpectedChecksum> checksum, bool declared = false);
    // Runs the completion hook when the upload is complete; hash, when given, covers the data so far.
    std::optional<HookResponse> finishIfComplete(const UploadInfo& info, const RunningHash* hash = nullptr);
    // Saves the hash's state beside the upload for a new process; a failure only costs a re-read then.
    // vouch: see RunningHash::Serialize.
    void saveHash(const std::string& id, const RunningHash& hash, bool vouch = true) const;
    std::string location(const http::Request& req, std::string_view id) const;
    // Sets Upload-Expires for the unfinished upload id, unless uploads never expire.
    void setExpires(http::Response& res, const std::string& id) const;
    // With the upload's lock held: removes an upload that has expired and tells the hook; whether it did.
    bool expireIfDue(const UploadInfo& info);
    const logging::Logger& log() const;
    // Logs the fault and answers 500.
    Status internalError(http::Context& ctx, TusFault fault, const std::vector<logging::Attr>& attrs) const;

    FileStore store_;
    TusOptions options_;
    TusHooks hooks_;
    UploadLocks locks_;
    RunningHashes hashes_;
    BackgroundFlushes flushes_;
};

}  // namespace uploader::upload
