#pragma once

#include <optional>
#include <string>

#include "upload/metadata.hpp"

namespace uploader::upload {

// What admission stores about an upload in place of the client's metadata. It is kept in the info file,
// answered as Upload-Metadata and recorded with the finished file, so each field keeps the metadata key
// named beside it.
struct AdmittedUpload {
    std::string linkID;  // "linkId": the link's ID in decimal

    struct File {
        std::string filename;      // "filename", as the client sent it
        std::string relativePath;  // "relativePath": the client's path, or the file name when it sent none
        std::string cleanPath;     // "cleanPath": the sanitised path below the link's folder
        std::string checksum;      // "checksum": the client's SHA-256 in lower-case hex; empty when it sent none
    };
    // Nothing for a piece of a parallel upload: only the final upload that assembles the pieces is
    // checked and placed.
    std::optional<File> file;

    Metadata ToMetadata() const;
    // Absent keys read as empty; file is there when any of its keys is.
    static AdmittedUpload FromMetadata(const Metadata& meta);
};

}  // namespace uploader::upload
