/*
 * Starts write-back whenever at least kBatch (2 MiB) of new data has gathered.
 */
#include "upload/write_back.hpp"

#include <fcntl.h>

namespace uploader::upload {

void WriteBack::Written(std::int64_t end) {
    if (end - started_ < kBatch) return;
    ::sync_file_range(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
    // False for the first batch, which has no predecessor; waiting matters because
    // POSIX_FADV_DONTNEED leaves dirty pages cached.
    if (started_ > released_) {
        constexpr unsigned waitForAll = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        ::sync_file_range(fd_, released_, started_ - released_, waitForAll);
        ::posix_fadvise(fd_, released_, started_ - released_, POSIX_FADV_DONTNEED);
        released_ = started_;
    }
    started_ = end;
}

}  // namespace uploader::upload
