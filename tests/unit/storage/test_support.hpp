#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "test_support/capture.hpp"
#include "test_support/temp_dir.hpp"

namespace uploader::testing {

// A fresh, empty database on the PostgreSQL server that UPLOADER_TEST_POSTGRES_URL names (a URL
// without query), or "" when the variable is unset and PostgreSQL tests are to be skipped.
inline std::string FreshPostgresURL() {
    const char* base = std::getenv("UPLOADER_TEST_POSTGRES_URL");
    if (base == nullptr || *base == '\0') return {};
    static std::atomic<int> counter{0};
    const std::string name = "unit_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    auto admin = storage::OpenPostgres(base);
    if (!admin) {
        ADD_FAILURE() << admin.error().text();
        return {};
    }
    if (auto r = (*admin)->Exec("CREATE DATABASE " + name); !r) {
        ADD_FAILURE() << r.error().text();
        return {};
    }
    const std::string url(base);
    return url.substr(0, url.rfind('/') + 1) + name;
}

inline std::shared_ptr<storage::Database> MustOpen(const std::string& path) {
    auto db = path.starts_with("postgres") ? storage::OpenPostgres(path) : storage::Open(path);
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
