#pragma once

// Everything start-up needs from the persistence layer: Open, Migrate and Seed.
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "storage/seed.hpp"
