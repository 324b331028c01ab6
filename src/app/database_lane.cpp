/*
 * Gives an I/O thread its own database connection behind the QuickLane interface. The factory asks
 * the Database for a dedicated connection, and the lane passes Enter and Leave on to it.
 */
#include "app/database_lane.hpp"

#include <utility>

#include "logging/language.hpp"

namespace uploader::app {

namespace {

class DatabaseLane : public http::QuickLane {
public:
    DatabaseLane(std::shared_ptr<storage::Database> db, std::unique_ptr<storage::Database::Dedicated> conn)
        : db_(std::move(db)), conn_(std::move(conn)) {}

    void Enter() override { conn_->Enter(); }
    void Leave() override { conn_->Leave(); }

private:
    // Members are destroyed in reverse order, so this must stay declared before conn_.
    std::shared_ptr<storage::Database> db_;  // outlives the connection
    std::unique_ptr<storage::Database::Dedicated> conn_;
};

}  // namespace

std::unique_ptr<http::QuickLane> NewDatabaseLane(std::shared_ptr<storage::Database> db,
                                                 const logging::Logger& logger) {
    auto conn = db->Dedicate();
    if (!conn) {
        logger.Error(logging::T("could not open a database connection for an I/O thread",
                                "Datenbankverbindung fuer einen I/O-Thread nicht zu oeffnen"),
                     {{"error", conn.error()}});
        // A plain QuickLane instead of null, so the caller gets a usable object either way.
        return std::make_unique<http::QuickLane>();
    }
    return std::make_unique<DatabaseLane>(std::move(db), std::move(*conn));
}

}  // namespace uploader::app
