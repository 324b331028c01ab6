#pragma once

// The part of the tus server that writes a request's body into an upload's data file. Internal to the
// tus server (tus_handler.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "upload/chunk_checksum.hpp"
#include "upload/running_hash.hpp"
#include "upload/tus_handler.hpp"
#include "upload/write_back.hpp"

namespace uploader::upload {

inline bool IsComplete(const UploadInfo& info) { return !info.sizeIsDeferred && info.offset == info.size; }

// Takes a PATCH body (or that of a creation with upload) buffer by buffer, on the server's file threads,
// and appends it to the data file under the upload's lock; Finish completes the upload when its last
// byte came and answers. A body with an Upload-Checksum is kept whole or not at all: unless every byte
// arrived and matched, the file and the running hash are put back to where the request began.
class TusHandler::BodyWriter final : public http::BodySink {
public:
    // fd: the data file, opened for writing and owned from now on; remaining: the most bytes the body may
    // bring, tooMuch the answer when it brings more; checksum: what the body must hash to; declared: the
    // request set info's length.
    BodyWriter(TusHandler& tus, UploadInfo info, UploadLocks::Guard guard, int fd, std::optional<RunningHash> hash,
               std::int64_t remaining, HookResponse tooMuch, int status, bool offsetOnRefusal,
               std::optional<ExpectedChecksum> checksum, bool declared);
    ~BodyWriter() override;
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;

    bool Take(std::span<const char> bytes) override;
    void Finish(const Error* broke, http::Response& res) override;

private:
    // A refused body leaves the upload as it was before the request: what it wrote is cut off again.
    void rollBack();

    TusHandler& tus_;
    UploadInfo info_;
    std::optional<UploadLocks::Guard> guard_;
    int fd_;
    std::string path_;
    std::optional<RunningHash> hash_;
    std::optional<RunningHash> hashAtStart_;  // restored when the request's bytes are cut off again
    std::optional<ChunkChecksum> checksum_;
    WriteBack writeBack_;
    const std::int64_t startOffset_;
    std::int64_t remaining_;
    HookResponse tooMuch_;
    int status_;  // the answer when every byte was taken
    bool offsetOnRefusal_;
    bool declared_;
    bool hashSaved_ = false;  // this request saved the hash's state beside the upload
    std::optional<HookResponse> refusal_;
    bool stopped_ = false;  // a newer request took the upload over
};

}  // namespace uploader::upload
