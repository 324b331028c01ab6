#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "domain/tutorial.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Fills a new database: settings row, permissions, roles, the system account and the first
// administrator (and the tutorial in demo mode). Once any account exists it only ensures the settings
// row. A generated administrator password is printed once to standard output.
// What a first start is seeded with.
struct SeedOptions {
    std::string adminInitialPassword;  // empty: one is generated
    bool demoMode = false;             // also seeds the tutorial
};

Status Seed(Database& db, const SeedOptions& options);
// The same, printing the password block to outFd.
Status Seed(Database& db, const SeedOptions& options, int outFd);

// The seven tutorial steps of demo mode, in position order.
std::vector<domain::TutorialStep> TutorialSteps();
Status seedTutorial(Database& db);

}  // namespace uploader::storage
