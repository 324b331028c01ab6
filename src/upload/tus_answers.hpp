#pragma once

#include <vector>

#include "http/message.hpp"
#include "logging/logger.hpp"
#include "upload/tus_handler.hpp"

namespace uploader::upload {

// The tus server's own plain-text answers, by name; each is sent as "<text>\n".
enum class TusAnswer {
    NotFound,                 // 404 "not found": a path that is no upload ID of ours
    UnsupportedVersion,       // 412
    MethodNotAllowed,         // 405
    NotOffsetOctets,          // 415: the body is not upload data
    InvalidUploadConcat,      // 400
    PartialUploadBusy,        // 423
    PartialUploadNotFound,    // 400
    NotAPartialUpload,        // 400
    PartialUploadIncomplete,  // 400
    FinalWithoutPartials,     // 400
    LengthOrDeferRequired,    // 400
    InvalidUploadDeferLength, // 400
    InvalidUploadLength,      // 400
    InvalidUploadOffset,      // 400
    InvalidUploadMetadata,    // 400
    UploadLengthFixed,        // 400
    UploadLengthBelowOffset,  // 400
    MaxSizeExceeded,          // 413
    BodyExceedsLength,        // 413
    UploadBusy,               // 423
    UploadNotFound,           // 404
    FinalUploadUnmodifiable,  // 403
    CompletedUploadUndeletable,  // 403
    MismatchedOffset,         // 409
    BodyBrokeOff,             // 400
    InvalidUploadChecksum,    // 400: Upload-Checksum is not "<algorithm> <base64 digest>"
    UnsupportedChecksumAlgorithm,  // 400
    ChecksumMismatch,         // 460: the body does not hash to its Upload-Checksum; none of it is kept
    InternalError,            // 500
};

HookResponse Answer(TusAnswer answer);

// Failures of the server itself; each is logged at error level and answered with InternalError.
enum class TusFault {
    ReadUpload,
    ReadPartialUpload,
    LookUpCompletedUpload,
    CreateUpload,
    ConcatenateUploads,
    SaveUploadInfo,
    TerminateUpload,
    OpenUploadData,
    WriteUploadData,
    CutOffRefusedBody,
    FlushUploadData,
};

// Logs the fault with attrs and returns the answer InternalError.
HookResponse Fail(const logging::Logger& log, TusFault fault, const std::vector<logging::Attr>& attrs);

// Writes an answer into a response, keeping the headers set before it.
void WriteAnswer(http::Response& res, const HookResponse& answer);

}  // namespace uploader::upload
