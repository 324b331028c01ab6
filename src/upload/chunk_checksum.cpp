#include "upload/chunk_checksum.hpp"

#include <openssl/evp.h>

#include "core/base64.hpp"

namespace uploader::upload {

namespace {

const EVP_MD* digestOf(ChecksumAlgorithm algorithm) {
    return algorithm == ChecksumAlgorithm::Sha1 ? EVP_sha1() : EVP_sha256();
}

}  // namespace

ParsedChecksumHeader ParseUploadChecksum(std::string_view header) {
    if (header.empty()) return {};
    const auto space = header.find(' ');
    if (space == std::string_view::npos) return {.fault = ChecksumHeaderFault::Malformed};
    const std::string_view name = header.substr(0, space);
    ExpectedChecksum expected;
    if (name == "sha1") {
        expected.algorithm = ChecksumAlgorithm::Sha1;
    } else if (name == "sha256") {
        expected.algorithm = ChecksumAlgorithm::Sha256;
    } else {
        return {.fault = name.empty() ? ChecksumHeaderFault::Malformed : ChecksumHeaderFault::UnsupportedAlgorithm};
    }
    auto digest = core::DecodeBase64(header.substr(space + 1), {core::Base64Alphabet::Standard, core::Base64Padding::Optional,
                                                                core::Base64TrailingBits::Zero});
    if (!digest || static_cast<int>(digest->size()) != EVP_MD_get_size(digestOf(expected.algorithm))) {
        return {.fault = ChecksumHeaderFault::Malformed};
    }
    expected.digest = std::move(*digest);
    return {.expected = std::move(expected)};
}

struct ChunkChecksum::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

ChunkChecksum::ChunkChecksum(ExpectedChecksum expected) : expected_(std::move(expected)), ctx_(std::make_unique<Context>()) {
    EVP_DigestInit_ex(ctx_->md, digestOf(expected_.algorithm), nullptr);
}

ChunkChecksum::~ChunkChecksum() = default;
ChunkChecksum::ChunkChecksum(ChunkChecksum&&) noexcept = default;
ChunkChecksum& ChunkChecksum::operator=(ChunkChecksum&&) noexcept = default;

void ChunkChecksum::Update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_->md, data, size); }

bool ChunkChecksum::Matches() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_->md) == 1 && EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    return done && std::string_view(reinterpret_cast<const char*>(digest), length) == expected_.digest;
}

}  // namespace uploader::upload
