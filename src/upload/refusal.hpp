#pragma once

#include <cstdint>

#include "upload/tus_handler.hpp"

namespace uploader::upload {

// The refusals of admission and completion; the web interface maps each code to its own message.
enum class Refusal {
    LinkUnknown,
    LinkExpired,
    LinkDisabled,
    TooLarge,
    InvalidPath,
    InvalidChecksum,
    ChecksumMismatch,
    LinkInvalid,
    StorageFull,
    Internal,
};

// The answer "<code>: <message>\n" with the refusal's status; limit fills the size message.
HookResponse Refuse(Refusal refusal, std::int64_t limit = 0);
// Puts every refusal code into the metrics at zero, so that a rate over the first refusal is right.
void ShowRefusalsFromZero();

}  // namespace uploader::upload
