#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "storage/database.hpp"

namespace uploader::storage::migrations {

// A named data change that a release needs; Run is called inside a transaction of the handle.
struct Migration {
    std::string Version;
    std::string Name;
    std::function<Status(Database& tx)> Run;
};

// An ordered list of migrations with unique names.
class Registry {
public:
    // Appends the migration; a name already in the list stops the program at once.
    void Register(Migration m);
    const std::vector<Migration>& List() const { return list_; }

private:
    std::vector<Migration> list_;
};

// The process-wide list, filled once in a fixed order on first use.
const Registry& Registered();

// "Anna Maria  Schmidt " -> {"Anna Maria", "Schmidt"}; a single word is the first name.
std::pair<std::string, std::string> SplitDisplayName(std::string_view displayName);

Status apikeyScopeBackfill(Database& tx);
Status userVorNachname(Database& tx);

}  // namespace uploader::storage::migrations
