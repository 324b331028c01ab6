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
class RunningHash {
public:
    RunningHash();
    ~RunningHash();
    RunningHash(RunningHash&&) noexcept;
    RunningHash& operator=(RunningHash&&) noexcept;

    // The hash of the first fileSize bytes of dataPath: the saved state at statePath when it covers no
    // more than that, continued over the bytes it lacks, which are read from the file.
    static Result<RunningHash> Resume(const std::string& statePath, const std::string& dataPath, std::int64_t fileSize);

    void Update(const char* data, std::size_t size);
    std::int64_t Offset() const { return offset_; }
    // The state in its saved form (see FileStore::SaveHashState).
    std::string Serialize() const;
    // The lower-case hexadecimal digest of the bytes so far; the state stays usable.
    std::string HexDigest() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::int64_t offset_ = 0;
};

}  // namespace uploader::upload
