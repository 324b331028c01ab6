/*
 * Issues API keys and checks them on use, keeping only a hash and short clear prefixes in the row
 * that is stored. Create draws a random key, stores its hash and returns the full text, which
 * cannot be recovered later; Validate hashes the presented text the same way and looks the row up
 * by that hash. Both therefore depend on hashKey staying unchanged, or stored keys would stop
 * matching.
 */
#include "services/api_key_service.hpp"

#include <openssl/evp.h>

#include "core/random.hpp"
#include "core/sentinels.hpp"
#include "storage/repositories/api_key_repository.hpp"

namespace uploader::services {

// Unsalted on purpose of lookup: the same key has to give the same hash each time. SHA-256 sets
// len to 32, which makes 64 hex digits.
std::string hashKey(std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
    return core::Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<CreatedKey> APIKeyService::Create(std::string_view name, std::int64_t userID, std::string_view scope,
                                         std::optional<core::Time> expiresAt) {
    if (scope.empty()) scope = domain::ScopeReadWrite;
    if (scope != domain::ScopeRead && scope != domain::ScopeReadWrite) return fail(ErrInvalidScope);

    std::string key = std::string(APIKeyPrefix) + core::RandomSecret(32);
    domain::APIKey row;
    row.Name = std::string(name);
    row.KeyHash = hashKey(key);
    // A 47-character key leaves "upl_" in Prefix and its first 12 characters in DisplayPrefix.
    row.Prefix = key.substr(0, APIKeyPrefix.size());
    row.DisplayPrefix = key.substr(0, APIKeyDisplayLength);
    row.UserID = userID;
    row.Scope = std::string(scope);
    row.ExpiresAt = expiresAt;
    if (auto r = keys_->Create(row); !r) return fail(r.error());
    return CreatedKey{std::move(key), std::move(row)};
}

Result<ValidatedKey> APIKeyService::Validate(std::string_view key) {
    auto found = keys_->FindActiveByHash(hashKey(key));
    if (!found) {
        // Only a missing row means a bad key; a database error is passed on as itself.
        if (is(found.error(), ErrNotFound)) return fail(ErrInvalidAPIKey);
        return fail(found.error());
    }
    if (!found->User || found->User->ID == 0 || !found->User->Active) return fail(ErrInvalidAPIKey);
    (void)keys_->TouchLastUsed(found->ID);  // documentation only; its failure must not refuse the key
    // The owner is moved out before the row, so the returned APIKey has an empty User and the
    // owner is found in ValidatedKey alone.
    std::shared_ptr<const domain::User> user = std::move(found->User);
    return ValidatedKey{std::move(user), std::move(*found)};
}

Result<std::vector<domain::APIKey>> APIKeyService::List() { return keys_->FindAll(); }

Status APIKeyService::Revoke(std::int64_t id) { return keys_->Revoke(id); }

}  // namespace uploader::services
