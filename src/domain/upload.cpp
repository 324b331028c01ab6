/*
 * Decides whether an uploaded file counts as verified and builds the JSON objects for files and
 * links. A link's object embeds its files through the file form of ToJson, so a change to that
 * form shows in both outputs.
 */
#include "domain/upload.hpp"

#include "domain/json_forms.hpp"

namespace uploader::domain {

// ChecksumVerified alone is not enough: a complete file without a client checksum is not verified,
// nor is one whose status is still uploading or corrupt.
bool UploadedFile::IsVerified() const { return Status == StatusComplete && !Checksum.empty() && ChecksumVerified; }

// TusMetadata and TusParts are left out of the output.
core::Json ToJson(const UploadedFile& f) {
    core::Json j = core::Json::object();
    j["id"] = f.ID;
    j["created_at"] = TimeJson(f.CreatedAt);
    j["updated_at"] = TimeJson(f.UpdatedAt);
    j["upload_link_id"] = f.UploadLinkID;
    j["relative_path"] = f.RelativePath;
    j["size"] = f.Size;
    j["status"] = f.Status;
    j["tus_id"] = f.TusID;
    j["completed_at"] = TimeJson(f.CompletedAt);
    j["checksum"] = f.Checksum;
    j["server_checksum"] = f.ServerChecksum;
    j["checksum_verified"] = f.ChecksumVerified;
    j["placed_path"] = f.PlacedPath;
    return j;
}

core::Json ToJson(const UploadLink& l) {
    core::Json j = core::Json::object();
    j["id"] = l.ID;
    j["created_at"] = TimeJson(l.CreatedAt);
    j["updated_at"] = TimeJson(l.UpdatedAt);
    j["token"] = l.Token;
    j["label"] = l.Label;
    j["target_dir"] = l.TargetDir;
    j["expires_at"] = TimeJson(l.ExpiresAt);
    j["source"] = l.Source;
    j["uploader_name"] = l.UploaderName;
    j["created_by_id"] = IntJson(l.CreatedByID);
    j["self_service_code_id"] = IntJson(l.SelfServiceCodeID);
    j["active"] = l.Active;
    j["note"] = l.Note;
    // Without files the key is missing altogether rather than an empty array, so a reader must not
    // take its absence to mean that the link has no files.
    if (!l.Files.empty()) {
        core::Json files = core::Json::array();
        for (const UploadedFile& f : l.Files) files.push_back(ToJson(f));
        j["files"] = std::move(files);
    }
    return j;
}

}  // namespace uploader::domain
