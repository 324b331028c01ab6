#include "upload/admitted_upload.hpp"

namespace uploader::upload {

namespace {

constexpr const char* kLinkID = "linkId";
constexpr const char* kFilename = "filename";
constexpr const char* kRelativePath = "relativePath";
constexpr const char* kCleanPath = "cleanPath";
constexpr const char* kChecksum = "checksum";

}  // namespace

Metadata AdmittedUpload::ToMetadata() const {
    Metadata meta{{kLinkID, linkID}};
    if (file) {
        meta.emplace(kFilename, file->filename);
        meta.emplace(kRelativePath, file->relativePath);
        meta.emplace(kCleanPath, file->cleanPath);
        meta.emplace(kChecksum, file->checksum);
    }
    return meta;
}

AdmittedUpload AdmittedUpload::FromMetadata(const Metadata& meta) {
    const auto value = [&meta](const char* key) -> std::optional<std::string> {
        const auto it = meta.find(std::string_view(key));
        if (it == meta.end()) return std::nullopt;
        return it->second;
    };
    AdmittedUpload upload{value(kLinkID).value_or(""), std::nullopt};
    const auto filename = value(kFilename);
    const auto relativePath = value(kRelativePath);
    const auto cleanPath = value(kCleanPath);
    const auto checksum = value(kChecksum);
    if (filename || relativePath || cleanPath || checksum) {
        upload.file = File{filename.value_or(""), relativePath.value_or(""), cleanPath.value_or(""), checksum.value_or("")};
    }
    return upload;
}

}  // namespace uploader::upload
