#pragma once

#include <cstdint>

namespace uploader::upload {

// Hands an upload's new data to the disk a batch at a time while a request body streams in. When a
// batch is started, the one before it is waited for and dropped from the page cache: an upload is not
// read again soon, and pages that are reused at once are far cheaper to write into than fresh ones
// (measured: a 1 GiB upload took about a quarter less time and a third less CPU than with the cache
// left to fill).
class WriteBack {
public:
    static constexpr std::int64_t kBatch = 2 << 20;

    // fd: the data file; offset: where the body's bytes begin.
    WriteBack(int fd, std::int64_t offset) : fd_(fd), started_(offset), released_(offset) {}

    // The data file now holds the bytes up to end.
    void Written(std::int64_t end);

private:
    int fd_;
    std::int64_t started_;   // write-back started up to here
    std::int64_t released_;  // written back and dropped from the page cache up to here
};

}  // namespace uploader::upload
