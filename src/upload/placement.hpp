#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "upload/file_store.hpp"

namespace uploader::upload {

// The lower-case hexadecimal SHA-256 of the file's whole content.
Result<std::string> hashFile(const std::string& path);

// Makes the folders from root down to target's as needed, following no symbolic link on the way (a link
// or a file in the way: ErrInvalidFileName), and moves source into place at target or, when that name is taken, at its first free numbered variant
// ("name (2).ext"). An existing file is never replaced, even one that appears while the name is chosen.
// The file and the directories from its own up to root are flushed before this returns, so a file
// reported as placed survives a power cut. Returns the final path.
// beforeMove, when given, is called with each chosen name before the file moves there; its failure stops
// the placement with the file still at source. It lets the caller record where the file is about to go,
// so that a process killed right after the move can still find it.
using BeforeMove = std::function<Status(const std::string& candidate)>;
Result<std::string> placeFile(const std::string& source, const std::string& target, const std::string& root,
                              const BeforeMove& beforeMove = {});

// Deletes the staging data file, the info file and the hash state; errors are ignored.
void discardStaging(const StagingFiles& files);

}  // namespace uploader::upload
