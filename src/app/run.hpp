#pragma once

#include <string>

#include "core/error.hpp"

namespace uploader::app {

// The whole start-up; blocks while the server listens and returns when it has stopped.
Status Run(const std::string& configFlag, const std::string& dataFlag, bool debug);

}  // namespace uploader::app
