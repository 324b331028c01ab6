#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

inline constexpr const char* SourceManual = "manual";
inline constexpr const char* SourceSelfService = "self_service";

inline constexpr const char* StatusUploading = "uploading";
inline constexpr const char* StatusComplete = "complete";
inline constexpr const char* StatusCorrupt = "corrupt";

struct UploadedFile {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::int64_t UploadLinkID = 0;
    std::string RelativePath;
    std::int64_t Size = 0;
    std::string Status;
    std::string TusID;
    std::optional<core::Time> CompletedAt;
    std::string Checksum;
    std::string ServerChecksum;
    bool ChecksumVerified = false;
    // What the upload's tus URL still answers once its staging files are gone: the Upload-Metadata it
    // was answered with while it ran and, for a final upload, its pieces' IDs (separated by spaces).
    std::string TusMetadata;
    std::string TusParts;
    // Where the file was placed, relative to the link's target directory ("doc (2).txt" when "doc.txt" was
    // taken); empty until it is, and for records from before placed paths were kept.
    std::string PlacedPath;

    // Complete, with a client checksum that the server confirmed.
    bool IsVerified() const;
};

struct UploadLink {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::string Token;
    std::string Label;
    std::string TargetDir;
    core::Time ExpiresAt;
    std::string Source;
    std::string UploaderName;
    std::optional<std::int64_t> CreatedByID;
    std::optional<std::int64_t> SelfServiceCodeID;
    bool Active = false;
    std::string Note;
    std::vector<UploadedFile> Files;  // serialised only when not empty

    // Strictly after ExpiresAt: a link is still valid at the instant it expires.
    bool IsExpired(const core::Time& now) const { return now > ExpiresAt; }
    bool IsExpired() const { return IsExpired(core::Now()); }
    bool IsUsable(const core::Time& now) const { return Active && !IsExpired(now); }
    bool IsUsable() const { return IsUsable(core::Now()); }
};

core::Json ToJson(const UploadedFile& f);
core::Json ToJson(const UploadLink& l);

}  // namespace uploader::domain
