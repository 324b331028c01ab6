// Writes a request's body into an upload's data file on the file threads. A body longer than the
// upload is rolled back to the offset it started at, so a refused request leaves no bytes behind; a
// body that breaks off keeps what arrived, for the client to resume from, unless it came with a
// checksum, which only the whole body can meet.

#include "upload/tus_body_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "core/file_io.hpp"
#include "logging/language.hpp"
#include "metrics/registry.hpp"
#include "upload/refusal.hpp"
#include "upload/tus_answers.hpp"
#include "upload/tus_headers.hpp"

namespace uploader::upload {

namespace {

// How much written data may still wait for the disk while a body streams in. The file is made durable
// (fdatasync, which also empties the device's write cache) each time its data crosses a multiple of
// this, whatever the chunks' sizes: the final flush then has only the last stretch to do, however
// large the file.
constexpr std::int64_t kDurableStretch = 64 << 20;

}  // namespace

std::optional<HookResponse> TusHandler::takeBody(http::Context& ctx, UploadInfo info, UploadLocks::Guard guard, int status,
                                                 bool offsetOnRefusal, std::optional<ExpectedChecksum> checksum,
                                                 bool declared) {
    std::int64_t remaining = std::numeric_limits<std::int64_t>::max();
    HookResponse tooMuch = Answer(TusAnswer::BodyExceedsLength);
    if (!info.sizeIsDeferred) {
        remaining = info.size - info.offset;
    } else if (const auto limit = deferredLimit(); limit > 0) {
        // Without a length yet, the limit applies to what has arrived.
        remaining = std::max<std::int64_t>(0, limit - info.offset);
        tooMuch = Answer(TusAnswer::MaxSizeExceeded);
    }
    if (const auto cl = ctx.req.Header("Content-Length"); !cl.empty()) {
        const auto n = ParseLength(cl);
        if (n && *n > remaining) {
            if (offsetOnRefusal) ctx.res.headers.Set("Upload-Offset", std::to_string(info.offset));
            return tooMuch;
        }
    }
    const std::string path = store_.DataPath(info.id);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        auto failed = Fail(log(), TusFault::OpenUploadData, {{"error", core::PathError("open", path, errno)}, {"id", info.id}});
        if (offsetOnRefusal) ctx.res.headers.Set("Upload-Offset", std::to_string(info.offset));
        return failed;
    }
    // Partial uploads are never verified on their own, so they are not hashed.
    std::optional<RunningHash> hash;
    if (!info.isPartial) {
        if (auto kept = hashes_.Take(info.id, info.offset)) {
            hash = std::move(*kept);
        } else if (auto resumed = RunningHash::Resume(store_.HashPath(info.id), path, info.offset)) {
            hash = std::move(*resumed);
        } else {
            log().Warn("could not resume upload checksum", {{"error", resumed.error()}, {"id", info.id}});
        }
    }
    auto writer = std::make_shared<BodyWriter>(*this, std::move(info), std::move(guard), fd, std::move(hash), remaining,
                                               std::move(tooMuch), status, offsetOnRefusal, std::move(checksum), declared);
    ctx.req.bodySink = writer;
    return std::nullopt;
}

TusHandler::BodyWriter::BodyWriter(TusHandler& tus, UploadInfo info, UploadLocks::Guard guard, int fd,
                                   std::optional<RunningHash> hash, std::int64_t remaining, HookResponse tooMuch,
                                   int status, bool offsetOnRefusal, std::optional<ExpectedChecksum> checksum, bool declared)
    : tus_(tus), info_(std::move(info)), fd_(fd), path_(tus.store_.DataPath(info_.id)), hash_(std::move(hash)),
      hashAtStart_(hash_), writeBack_(fd, info_.offset), startOffset_(info_.offset), remaining_(remaining),
      tooMuch_(std::move(tooMuch)), status_(status), offsetOnRefusal_(offsetOnRefusal), declared_(declared) {
    if (checksum) checksum_.emplace(std::move(*checksum));
    guard_.emplace(std::move(guard));
    // A newer request on this upload (a client resuming) must not wait for this one's client.
    guard_->OnStop([this] { Cancel(); });
}

TusHandler::BodyWriter::~BodyWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool TusHandler::BodyWriter::Take(std::span<const char> bytes) {
    if (guard_->StopRequested()) {
        stopped_ = true;
        return false;
    }
    std::size_t take = bytes.size();
    bool overflow = false;
    if (static_cast<std::int64_t>(take) > remaining_) {
        take = static_cast<std::size_t>(remaining_);
        overflow = true;
    }
    std::size_t done = 0;
    while (done < take) {
        const ssize_t w = ::pwrite(fd_, bytes.data() + done, take - done, info_.offset + static_cast<std::int64_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            refusal_ = Fail(tus_.log(), TusFault::WriteUploadData, {{"error", core::PathError("write", path_, err)}, {"id", info_.id}});
            // A full disk is said as such: the bytes so far are kept and the upload resumes once space is freed.
            if (err == ENOSPC || err == EDQUOT) refusal_ = Refuse(Refusal::StorageFull);
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    if (done > 0) {
        metrics::Global().bytesReceived.Inc(done);
        const std::int64_t end = info_.offset + static_cast<std::int64_t>(done);
        writeBack_.Written(end);
        if (checksum_) checksum_->Update(bytes.data(), done);
        if (hash_) {
            hash_->NoteRequest(checksum_ && checksum_->Algorithm() == ChecksumAlgorithm::Sha256);
            hash_->Update(bytes.data(), done);
        }
        // The last byte is flushed before the completion anyway.
        const bool last = !info_.sizeIsDeferred && end == info_.size;
        if (!last && end / kDurableStretch > info_.offset / kDurableStretch) {
            // A new process continues the checksum from here rather than from the start. This request's
            // checksum is not checked yet, so the state does not vouch for its bytes.
            if (hash_) {
                tus_.saveHash(info_.id, *hash_, !checksum_);
                hashSaved_ = true;
            }
            // Flushed beside the receiving and past the answer; one flush per upload at a time.
            tus_.flushes_.Start(info_.id, fd_);
        }
    }
    info_.offset += static_cast<std::int64_t>(done);
    remaining_ -= static_cast<std::int64_t>(done);
    if (refusal_) return false;
    if (overflow) {
        refusal_ = tooMuch_;
        rollBack();
        return false;
    }
    return true;
}

void TusHandler::BodyWriter::rollBack() {
    if (info_.offset == startOffset_) return;
    if (::ftruncate(fd_, startOffset_) != 0) {
        refusal_ = Fail(tus_.log(), TusFault::CutOffRefusedBody, {{"error", core::PathError("truncate", path_, errno)}, {"id", info_.id}});
        // The bytes stay, and nothing vouches for them.
        if (hash_) hash_->NoteRequest(false);
        return;
    }
    info_.offset = startOffset_;
    // The hash has taken the bytes that are gone: back to its state before them.
    hash_ = hashAtStart_;
    if (!hashSaved_) return;
    if (hash_) {
        tus_.saveHash(info_.id, *hash_);
    } else {
        ::unlink(tus_.store_.HashPath(info_.id).c_str());
    }
}

void TusHandler::BodyWriter::Finish(const Error* broke, http::Response& res) {
    if (stopped_ || Cancelled() || guard_->StopRequested()) {
        // A newer request took over; what arrived is kept and this connection ends.
        res.closeConnection = true;
    } else if (broke != nullptr && !refusal_) {
        refusal_ = Answer(TusAnswer::BodyBrokeOff);
    }
    if (checksum_) {
        if (!refusal_ && !res.closeConnection && !checksum_->Matches()) {
            tus_.log().Warn(logging::T("upload chunk checksum mismatch - chunk discarded", "Pruefsumme des Abschnitts weicht ab - Abschnitt verworfen"),
                            {{"id", info_.id}, {"offset", startOffset_}, {"bytes", info_.offset - startOffset_}});
            refusal_ = Answer(TusAnswer::ChecksumMismatch);
        }
        // Bytes that no checksum vouches for are not kept.
        if (refusal_ || res.closeConnection) rollBack();
    }
    if (refusal_) res.closeConnection = true;
    // The completion hook hands the file on as stored: its bytes must be on disk first.
    if (!refusal_ && IsComplete(info_) && ::fdatasync(fd_) != 0) {
        refusal_ = Fail(tus_.log(), TusFault::FlushUploadData, {{"error", core::PathError("fsync", path_, errno)}, {"id", info_.id}});
    }
    // A length this request declared holds once the request has succeeded.
    if (!refusal_ && declared_) {
        if (auto st = tus_.store_.WriteInfo(info_); !st) {
            refusal_ = Fail(tus_.log(), TusFault::SaveUploadInfo, {{"error", st.error()}, {"id", info_.id}});
        }
    }
    // The info file is not rewritten for a new offset: the data file's size is the offset (see Get), and
    // two flushes per chunk would cost more than the chunk itself.
    ::close(fd_);
    fd_ = -1;
    if (hash_ && !IsComplete(info_)) {
        // Kept on disk too when it vouches for the bytes, so a restart does not lose that.
        if (checksum_ && !refusal_ && hash_->Checksummed()) tus_.saveHash(info_.id, *hash_);
        tus_.hashes_.Keep(info_.id, std::move(*hash_));
    }
    if (!refusal_) refusal_ = tus_.finishIfComplete(info_, hash_ ? &*hash_ : nullptr);
    if (refusal_) {
        if (offsetOnRefusal_) res.headers.Set("Upload-Offset", std::to_string(info_.offset));
        WriteAnswer(res, *refusal_);
    } else {
        res.status = status_;
        res.headers.Set("Upload-Offset", std::to_string(info_.offset));
    }
    if (!IsComplete(info_)) tus_.setExpires(res, info_.id);
    guard_.reset();
}

}  // namespace uploader::upload
