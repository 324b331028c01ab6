/*
 * Registers a collector that measures at scrape time instead of keeping counters. It walks the
 * staging directory once, then takes the storage base path from the settings and asks for the
 * usage of its file system. A source that cannot be read has its gauges left out rather than
 * reported as zero.
 */
#include "app/storage_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/utf8.hpp"
#include "diskinfo/diskinfo.hpp"
#include "services/settings_service.hpp"

namespace uploader::app {

namespace {

struct Staging {
    std::uint64_t uploads = 0;  // info files: uploads not yet completed or ended
    std::uint64_t bytes = 0;
    // Tells an empty directory, which reports zeros, from one that could not be opened, which
    // reports nothing.
    bool readable = false;
};

Staging scanStaging(const std::string& dir) {
    Staging out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    out.readable = true;
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Looked up relative to the open directory and without following links; entries gone since
        // readdir, subdirectories and links are skipped.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.bytes += static_cast<std::uint64_t>(st.st_size);
        // The size was added above for this file too: a 1000-byte file beside a 200-byte .info
        // file gives one upload and 1200 bytes.
        if (name.ends_with(".info")) ++out.uploads;
    }
    ::closedir(d);
    return out;
}

}  // namespace

void AddStorageCollector(metrics::Registry& registry, std::string stagingDir, std::shared_ptr<services::SettingsService> settings) {
    registry.AddCollector([stagingDir = std::move(stagingDir), settings = std::move(settings)](metrics::Writer& w) {
        const Staging staging = scanStaging(stagingDir);
        if (staging.readable) {
            w.Gauge("uploader_uploads_in_progress", "Uploads begun and not yet completed or ended.",
                    static_cast<double>(staging.uploads));
            w.Gauge("uploader_staging_bytes", "Bytes held in the staging directory.", static_cast<double>(staging.bytes));
        }
        auto s = settings->Get();
        if (!s) return;
        const std::string path(core::TrimSpace(s->StorageBasePath));
        if (path.empty()) return;
        if (auto usage = diskinfo::Read(path)) {
            w.Gauge("uploader_storage_free_bytes", "Free space of the storage base path's file system.", static_cast<double>(usage->free));
            w.Gauge("uploader_storage_total_bytes", "Size of the storage base path's file system.", static_cast<double>(usage->total));
        }
    });
}

}  // namespace uploader::app
