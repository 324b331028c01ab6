#pragma once

// The tus checksum extension: a request's Upload-Checksum header, and the digest of that request's
// body computed as it is written, so the body is never read twice.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace uploader::upload {

// Advertised in Tus-Checksum-Algorithm; tus requires sha1 of every server that offers the extension.
inline constexpr std::string_view ChecksumAlgorithms = "sha1,sha256";

enum class ChecksumAlgorithm { Sha1, Sha256 };

// What a request's body must hash to.
struct ExpectedChecksum {
    ChecksumAlgorithm algorithm = ChecksumAlgorithm::Sha256;
    std::string digest;  // raw bytes, as long as the algorithm's digest
};

enum class ChecksumHeaderFault { Malformed, UnsupportedAlgorithm };

// "<algorithm> <base64 digest>"; an absent (empty) header gives nullopt. The digest must be standard
// base64 (padding optional) of exactly the algorithm's digest length.
struct ParsedChecksumHeader {
    std::optional<ExpectedChecksum> expected;
    std::optional<ChecksumHeaderFault> fault;
};
ParsedChecksumHeader ParseUploadChecksum(std::string_view header);

// The digest of one request's body, fed as it is written.
class ChunkChecksum {
public:
    explicit ChunkChecksum(ExpectedChecksum expected);
    ~ChunkChecksum();
    ChunkChecksum(ChunkChecksum&&) noexcept;
    ChunkChecksum& operator=(ChunkChecksum&&) noexcept;

    void Update(const char* data, std::size_t size);
    // Whether the bytes so far hash to the expected digest.
    bool Matches() const;
    ChecksumAlgorithm Algorithm() const { return expected_.algorithm; }

private:
    struct Context;
    ExpectedChecksum expected_;
    std::unique_ptr<Context> ctx_;
};

}  // namespace uploader::upload
