#pragma once

// What instances sharing one PostgreSQL database tell each other: which cached tables changed (sent
// by triggers, so every writer is heard) and which upload a request wants to take over. One thread
// per process waits for them on a connection of its own and reconnects when it is lost.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "logging/logger.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Channel of the change triggers; the payload is the table's name.
inline constexpr const char* kChangesChannel = "uploader_changes";
// Channel of takeover requests; the payload is the upload ID.
inline constexpr const char* kUploadStopChannel = "uploader_upload_stop";

class ChangeListener {
public:
    using OnNotify = std::function<void(const std::string& channel, const std::string& payload)>;

    // Listens on channels until destroyed. onResync runs after every (re)connection: whatever was
    // sent while nobody listened is lost, so everything cached may be old.
    ChangeListener(std::string url, std::vector<std::string> channels, OnNotify onNotify, std::function<void()> onResync,
                   std::shared_ptr<const logging::Logger> logger);
    ~ChangeListener();
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;

private:
    void run(std::stop_token stop);

    std::string url_;
    std::vector<std::string> channels_;
    OnNotify onNotify_;
    std::function<void()> onResync_;
    std::shared_ptr<const logging::Logger> logger_;
    std::jthread thread_;
};

// Sends payload to every listener of channel once the surrounding transaction commits.
Status Notify(Database& db, const std::string& channel, const std::string& payload);

}  // namespace uploader::storage
