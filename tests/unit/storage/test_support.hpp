#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "test_support/capture.hpp"
#include "test_support/temp_dir.hpp"

namespace uploader::testing {

inline std::shared_ptr<storage::Database> MustOpen(const std::string& path) {
    auto db = storage::Open(path);
    if (!db) {
        ADD_FAILURE() << "open " << path << ": " << db.error().text();
        return nullptr;
    }
    return *db;
}

// Drops a statement's value, keeping its error.
template <class T>
Status Discard(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

inline std::int64_t CountRows(storage::Database& db, const std::string& table) {
    auto row = db.Get("SELECT count(*) FROM " + table);
    return row ? row->Int(0) : -1;
}

}  // namespace uploader::testing
