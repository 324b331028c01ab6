#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "upload/metadata.hpp"

namespace uploader::upload {

// Where an upload's files are; kept in its info file under "Storage", each field under the key named beside it.
struct StagingFiles {
    std::string dataPath;  // "Path"
    std::string infoPath;  // "InfoPath"
    std::string hashPath;  // "HashPath": the saved state of the running SHA-256
    // A completion in progress: the path the data file is moved to, recorded before the move, and the
    // checksum computed of the data; empty otherwise.
    std::string placedPath;      // "PlacedPath"
    std::string serverChecksum;  // "ServerChecksum"
    bool checksummed = false;    // "Checksummed": every byte came with a matching sha256 Upload-Checksum
};

// What the store knows of one upload; kept in <id>.info as JSON.
struct UploadInfo {
    std::string id;
    std::int64_t size = 0;        // declared length; meaningless while sizeIsDeferred
    bool sizeIsDeferred = false;
    std::int64_t offset = 0;      // bytes stored: the data file's real size (the info file keeps the offset of its last update)
    Metadata metaData;
    bool isPartial = false;
    bool isFinal = false;
    std::vector<std::string> partialUploads;  // ids of a final upload's parts, in order
    StagingFiles files;
};

// A write refused for want of space (ENOSPC, EDQUOT): the upload can go on once space is freed.
inline constexpr Sentinel ErrStorageFull{"storage full"};
// core::PathError, with the identity ErrStorageFull when err says the file system is full.
Error StorageError(std::string_view op, const std::string& path, int err);
// Removes the temporary file an atomic replacement of path leaves when it is interrupted (a crash
// between writing and renaming); the file itself stays.
void RemoveLeftTemp(const std::string& path);

// 32 lower-case hex digits from 16 bytes of the OS's secure random source.
Result<std::string> randomID();
// Whether id has the form randomID produces.
bool IsUploadID(std::string_view id);

// A flat staging directory with one data file <id> and one description <id>.info per upload.
class FileStore {
public:
    // Creates dir (and missing parents) with bits 0700; the errors are the start-up messages.
    static Result<FileStore> Open(std::string dir);

    const std::string& Dir() const { return dir_; }
    std::string DataPath(std::string_view id) const;
    std::string InfoPath(std::string_view id) const;
    // The saved state of the upload's running SHA-256.
    std::string HashPath(std::string_view id) const;

    // Creates the empty data file (exclusively, 0664) and the info file; fills info.files.
    Status Create(UploadInfo& info) const;
    // Reads the info file; the offset is what the data file really holds (after a crash the info file may
    // lag behind). An upload whose data file already moved to its recorded placedPath is complete.
    // ErrNotFound when the upload does not exist.
    Result<UploadInfo> Get(std::string_view id) const;
    // Replaces the info file atomically: temporary file, fsync, rename, fsync of the directory.
    Status WriteInfo(const UploadInfo& info) const;
    // Replaces the hash state atomically. Not flushed: a state that a crash loses or leaves stale is
    // detected when it is read (RunningHash::Resume) and rebuilt from the data file.
    Status SaveHashState(std::string_view id, std::string_view state) const;
    // Removes the upload's files; ErrNotFound when neither data nor info existed.
    Status Terminate(std::string_view id) const;
    // Appends the parts' data to the final upload's data file, in order.
    Status Concat(const UploadInfo& final, const std::vector<UploadInfo>& parts) const;

private:
    explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

}  // namespace uploader::upload
