#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace uploader::upload {

// The SHA-256 of an upload's data, computed as the bytes are written, so that completion does not read
// the whole file again. The state is saved beside the upload with the offset it covers; a state that is
// missing or does not fit the data file (after a crash, say) is rebuilt from the file itself.
//
// It also knows whether every byte it covers arrived in a request whose sha256 Upload-Checksum matched
// ("checksummed"): set by such a request from the first byte on, cleared by bytes of any other
// request, and never claimed for bytes that were read back from the file or for no bytes at all.
class RunningHash {
public:
    RunningHash();
    ~RunningHash();
    RunningHash(const RunningHash&);
    RunningHash& operator=(const RunningHash&);
    RunningHash(RunningHash&&) noexcept;
    RunningHash& operator=(RunningHash&&) noexcept;

    // The hash of the first fileSize bytes of dataPath: the saved state at statePath when it covers no
    // more than that, continued over the bytes it lacks, which are read from the file.
    static Result<RunningHash> Resume(const std::string& statePath, const std::string& dataPath, std::int64_t fileSize);

    void Update(const char* data, std::size_t size);
    std::int64_t Offset() const { return offset_; }
    bool Checksummed() const { return checksummed_; }
    // Called before the bytes of a request are added: whether that request carries a sha256 checksum.
    void NoteRequest(bool withSha256) {
        if (!withSha256) {
            checksummed_ = false;
        } else if (offset_ == 0) {
            checksummed_ = true;
        }
    }
    // The state in its saved form (see FileStore::SaveHashState). vouch false saves it as not
    // checksummed, for a state saved while a request's checksum is still unchecked.
    std::string Serialize(bool vouch = true) const;
    // The lower-case hexadecimal digest of the bytes so far; the state stays usable.
    std::string HexDigest() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::int64_t offset_ = 0;
    bool checksummed_ = false;
};

}  // namespace uploader::upload
