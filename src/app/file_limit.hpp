#pragma once

#include <cstdint>

namespace uploader::app {

// Raises the soft limit of open files to the hard limit, as Go's runtime does at start-up (systemd
// starts services with a soft limit of 1024); returns the soft limit in force afterwards.
std::uint64_t RaiseOpenFileLimit();

// The most connections the server accepts with that many open files: a reserve stays for the
// database, upload files and the log; never fewer than 16 nor more than 10,000.
int ConnectionCap(std::uint64_t openFiles);

}  // namespace uploader::app
