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

namespace uploader::testing {

// A fresh directory below the system's temp dir, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "uploader-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An in-memory file descriptor that collects what is written to it.
class Capture {
public:
    Capture() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {}
    ~Capture() { ::close(fd_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int Fd() const { return fd_; }
    std::string Text() const {
        struct stat st {};
        ::fstat(fd_, &st);
        std::string out(static_cast<std::size_t>(st.st_size), '\0');
        const ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    int fd_;
};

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
