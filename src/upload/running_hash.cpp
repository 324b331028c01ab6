// The low-level SHA-256 interface is the one whose state can be saved and restored; it runs the same
// assembly (SHA extensions where the CPU has them) as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "upload/running_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace uploader::upload {

struct RunningHash::State {
    SHA256_CTX ctx;
};

RunningHash::RunningHash() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }
RunningHash::~RunningHash() = default;
RunningHash::RunningHash(const RunningHash& other)
    : state_(std::make_unique<State>(*other.state_)), offset_(other.offset_), checksummed_(other.checksummed_) {}
RunningHash& RunningHash::operator=(const RunningHash& other) {
    if (this != &other) *this = RunningHash(other);
    return *this;
}
RunningHash::RunningHash(RunningHash&&) noexcept = default;
RunningHash& RunningHash::operator=(RunningHash&&) noexcept = default;

namespace {

// A saved state that fits: same structure size and an offset within the file. States saved before
// checksums were tracked lack "Checksummed" and count as not checksummed.
bool load(const std::string& statePath, std::int64_t fileSize, SHA256_CTX& ctx, std::int64_t& offset, bool& checksummed) {
    auto text = core::ReadFileIfExists(statePath);
    if (!text || !*text) return false;
    auto json = core::ParseJSON(**text);
    if (!json || !json->is_object() || !(*json)["Offset"].is_number_integer() || !(*json)["State"].is_string()) return false;
    const std::int64_t saved = (*json)["Offset"].get<std::int64_t>();
    // Saved unpadded; reading has always also taken padding and unused bits.
    auto bytes = core::DecodeBase64((*json)["State"].get<std::string>(),
                                    {core::Base64Alphabet::Standard, core::Base64Padding::Optional, core::Base64TrailingBits::Any});
    if (!bytes || bytes->size() != sizeof(SHA256_CTX) || saved < 0 || saved > fileSize) return false;
    std::memcpy(&ctx, bytes->data(), sizeof(SHA256_CTX));
    offset = saved;
    const auto& flag = (*json)["Checksummed"];
    checksummed = flag.is_boolean() && flag.get<bool>();
    return true;
}

}  // namespace

Result<RunningHash> RunningHash::Resume(const std::string& statePath, const std::string& dataPath, std::int64_t fileSize) {
    RunningHash h;
    if (!load(statePath, fileSize, h.state_->ctx, h.offset_, h.checksummed_)) {
        SHA256_Init(&h.state_->ctx);
        h.offset_ = 0;
    }
    if (h.offset_ == fileSize) return h;
    // Bytes read back from the file: no request's checksum vouches for them.
    h.checksummed_ = false;
    const int fd = ::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(core::PathError("open", dataPath, errno));
    std::vector<char> buffer(1 << 20);
    Status st;
    while (h.offset_ < fileSize) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(fileSize - h.offset_, static_cast<std::int64_t>(buffer.size())));
        const ssize_t n = ::pread(fd, buffer.data(), want, h.offset_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            st = fail(n == 0 ? core::PathError("read", dataPath, EIO) : core::PathError("read", dataPath, errno));
            break;
        }
        h.Update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!st) return fail(st.error());
    return h;
}

void RunningHash::Update(const char* data, std::size_t size) {
    SHA256_Update(&state_->ctx, data, size);
    offset_ += static_cast<std::int64_t>(size);
}

std::string RunningHash::Serialize(bool vouch) const {
    core::Json j = core::Json::object();
    j["Offset"] = offset_;
    j["Checksummed"] = vouch && checksummed_;
    const std::string_view raw(reinterpret_cast<const char*>(&state_->ctx), sizeof(SHA256_CTX));
    j["State"] = core::EncodeBase64(raw, core::Base64Alphabet::Standard, core::Base64Pad::Omitted);
    return core::EncodeJSON(j);
}

std::string RunningHash::HexDigest() const {
    SHA256_CTX copy = state_->ctx;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &copy);
    return core::Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace uploader::upload
