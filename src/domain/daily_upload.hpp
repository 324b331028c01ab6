#pragma once

#include <cstdint>
#include <string>

#include "core/time.hpp"

namespace uploader::domain {

// One completed file with the fields of its link, as the daily report lists it. A file whose link
// row is gone has empty link fields.
struct DailyUpload {
    std::string RelativePath;
    std::int64_t Size = 0;
    core::Time CompletedAt;
    bool Verified = false;
    std::string LinkLabel;
    std::string TargetDir;
    std::string UploaderName;
    std::string Source;
};

}  // namespace uploader::domain
