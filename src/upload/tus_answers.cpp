/*
 * Turns the tus server's named outcomes into HTTP answers. A table gives each outcome its status
 * and text, Answer wraps that row as a plain-text HookResponse, and WriteAnswer copies such a
 * response into the one being sent. Server faults take the same path through Fail, which logs a
 * message picked by the fault and then returns the generic InternalError answer, so the cause goes
 * to the log and not to the client. No state is kept between calls.
 */
#include "upload/tus_answers.hpp"

#include <string_view>

namespace uploader::upload {

namespace {

// The text is a view and owns nothing. That holds because the rows are built from string literals,
// which live as long as the program; a row built from a temporary string would dangle.
struct Row {
    int status;
    std::string_view text;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new answer without a row. InternalError leaves by break and shares the final return with any
// value outside the enum.
Row row(TusAnswer answer) {
    switch (answer) {
        case TusAnswer::NotFound: return {404, "not found"};
        case TusAnswer::UnsupportedVersion: return {412, "unsupported version"};
        case TusAnswer::MethodNotAllowed: return {405, "method not allowed"};
        case TusAnswer::NotOffsetOctets: return {415, "Content-Type must be application/offset+octet-stream"};
        case TusAnswer::InvalidUploadConcat: return {400, "invalid Upload-Concat header"};
        case TusAnswer::PartialUploadBusy: return {423, "partial upload is busy"};
        case TusAnswer::PartialUploadNotFound: return {400, "partial upload not found"};
        case TusAnswer::NotAPartialUpload: return {400, "upload is not a partial upload"};
        case TusAnswer::PartialUploadIncomplete: return {400, "partial upload is not complete"};
        case TusAnswer::FinalWithoutPartials: return {400, "Upload-Concat final without partial uploads"};
        case TusAnswer::LengthOrDeferRequired: return {400, "exactly one of Upload-Length and Upload-Defer-Length is required"};
        case TusAnswer::InvalidUploadDeferLength: return {400, "invalid Upload-Defer-Length header"};
        case TusAnswer::InvalidUploadLength: return {400, "invalid Upload-Length header"};
        case TusAnswer::InvalidUploadOffset: return {400, "invalid Upload-Offset header"};
        case TusAnswer::InvalidUploadMetadata: return {400, "invalid Upload-Metadata header"};
        case TusAnswer::UploadLengthFixed: return {400, "Upload-Length cannot be changed"};
        case TusAnswer::UploadLengthBelowOffset: return {400, "Upload-Length is below the offset"};
        case TusAnswer::MaxSizeExceeded: return {413, "maximum size exceeded"};
        case TusAnswer::BodyExceedsLength: return {413, "body exceeds the upload's length"};
        case TusAnswer::UploadBusy: return {423, "upload is busy"};
        case TusAnswer::UploadNotFound: return {404, "upload not found"};
        case TusAnswer::FinalUploadUnmodifiable: return {403, "final upload cannot be modified"};
        case TusAnswer::CompletedUploadUndeletable: return {403, "completed upload cannot be terminated"};
        case TusAnswer::MismatchedOffset: return {409, "mismatched offset"};
        case TusAnswer::BodyBrokeOff: return {400, "request body broke off"};
        case TusAnswer::InvalidUploadChecksum: return {400, "invalid Upload-Checksum header"};
        case TusAnswer::UnsupportedChecksumAlgorithm: return {400, "unsupported checksum algorithm"};
        // 460 is no registered HTTP status; the tus checksum extension defines it for this case.
        case TusAnswer::ChecksumMismatch: return {460, "checksum mismatch"};
        case TusAnswer::InternalError: break;
    }
    return {500, "internal server error"};
}

// The return after the switch doubles as the text for FlushUploadData, so a fault added without
// its own case would be logged as a failed flush.
std::string_view message(TusFault fault) {
    switch (fault) {
        case TusFault::ReadUpload: return "could not read upload";
        case TusFault::ReadPartialUpload: return "could not read partial upload";
        case TusFault::LookUpCompletedUpload: return "could not look up completed upload";
        case TusFault::CreateUpload: return "could not create upload";
        case TusFault::ConcatenateUploads: return "could not concatenate uploads";
        case TusFault::SaveUploadInfo: return "could not save upload info";
        case TusFault::TerminateUpload: return "could not terminate upload";
        case TusFault::OpenUploadData: return "could not open upload data";
        case TusFault::WriteUploadData: return "could not write upload data";
        case TusFault::CutOffRefusedBody: return "could not cut off a refused body";
        case TusFault::FlushUploadData: break;
    }
    return "could not flush upload data";
}

}  // namespace

// MismatchedOffset, for example, becomes status 409 with the body "mismatched offset" and a
// newline.
HookResponse Answer(TusAnswer answer) {
    const Row r = row(answer);
    return HookResponse{r.status, std::string(r.text) + "\n", {{"Content-Type", "text/plain; charset=utf-8"}}};
}

HookResponse Fail(const logging::Logger& log, TusFault fault, const std::vector<logging::Attr>& attrs) {
    log.Error(message(fault), attrs);
    return Answer(TusAnswer::InternalError);
}

// Callers put headers such as Upload-Offset or Allow on the response first and then write the
// answer over it.
void WriteAnswer(http::Response& res, const HookResponse& answer) {
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.headers.Set(k, v);
    res.SetBody(answer.body);
}

}  // namespace uploader::upload
