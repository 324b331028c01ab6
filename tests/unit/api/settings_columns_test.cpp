#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../storage/test_support.hpp"
#include "api/controllers/security_controller.hpp"
#include "core/secret_box.hpp"
#include "domain/settings_columns.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"

using namespace uploader;
using domain::SettingsChange;
using domain::SettingsColumn;
using domain::SettingsColumns;

namespace {

struct Sample {
    core::Json sent;
    core::Json stored;
};

core::Json valueOf(const SettingsColumn& c, const domain::Settings& s) {
    core::Json v;
    domain::VisitMember(c, s, [&](const auto& m) { v = m; });
    return v;
}

// The column's cell as the database holds it, read with the column's own type.
core::Json cellOf(storage::Database& db, const SettingsColumn& c) {
    auto row = db.Get(fmt::format("SELECT {} FROM settings", c.column));
    if (!row) return "unreadable: " + row.error().text();
    return std::visit(
        [&](const auto& f) -> core::Json {
            using T = std::remove_cvref_t<decltype(domain::Settings{}.*f.member)>;
            if constexpr (std::same_as<T, bool>) return row->Bool(0);
            else if constexpr (std::same_as<T, std::int64_t>) return row->Int(0);
            else return row->Text(0);
        },
        c.field);
}

// One database with the settings service over it, as the server builds them.
struct Store {
    Store() : db(uploader::testing::MustOpen(":memory:")) {
        if (!db || !storage::Migrate(*db)) ADD_FAILURE() << "no database";
        service = std::make_shared<services::SettingsService>(repo());
    }
    std::shared_ptr<storage::SettingsRepository> repo() const {
        return std::make_shared<storage::SettingsRepository>(*db, core::SecretBox::WithKey(std::string(32, 'k')));
    }
    // Sends a change the way the controller reads it.
    Result<domain::Settings> update(const core::Json& body) const {
        domain::Settings change;
        if (auto r = domain::ReadChange(core::JsonFields(body, "test"), change); !r) return fail(r.error());
        return service->Update(change);
    }
    // The row read back from the database, not from the service's cache.
    domain::Settings stored() const { return repo()->Get().value(); }

    std::shared_ptr<storage::Database> db;
    std::shared_ptr<services::SettingsService> service;
};

// A request every rule accepts, in which each switch may be turned on alone.
core::Json baseRequest() {
    core::Json j = domain::ToJson(domain::DefaultSettings());
    j["crowdsec_machine_id"] = "m";
    j["report_recipients"] = "a@example.org";
    j["smtp_host"] = "mail";
    j["smtp_from"] = "f@example.org";
    j["unknown_key"] = "ignored";
    return j;
}

bool sameMember(const SettingsColumn& a, const SettingsColumn& b) {
    return std::visit(
        [](const auto& x, const auto& y) {
            if constexpr (std::same_as<decltype(x), decltype(y)>) return x.member == y.member;
            else return false;
        },
        a.field, b.field);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

}  // namespace

// For each column: a value other than the base one goes in as JSON, is stored in its own column (a
// secret sealed), comes back from a fresh read while every other column keeps its value, and shows
// in the answer unless it is secret.
TEST(SettingsColumns, EachTravelsFromRequestThroughTheDatabaseToTheAnswer) {
    uploader::testing::TempDir dir;
    const std::map<std::string, Sample> samples{
        {"crowdsec_enabled", {true, true}},
        {"crowdsec_lapi_url", {" https://lapi.example.org/ ", "https://lapi.example.org"}},
        {"crowdsec_machine_id", {" maschine ", "maschine"}},
        {"crowdsec_machine_password", {" cs geheim ", " cs geheim "}},
        {"crowdsec_scenario", {" eigenes/szenario ", "eigenes/szenario"}},
        {"crowdsec_ban_minutes", {17, 17}},
        {"local_block_enabled", {false, false}},
        {"local_block_minutes", {18, 18}},
        {"max_password_attempts", {19, 19}},
        {"max_link_guesses", {21, 21}},
        {"abuse_window_minutes", {22, 22}},
        {"max_upload_bytes", {1 << 20, 1 << 20}},
        {"storage_base_path", {" " + dir.File("x/../daten//uploads/") + " ", dir.File("daten/uploads")}},
        {"report_enabled", {true, true}},
        {"report_recipients", {" b@example.org ", "b@example.org"}},
        {"report_hour", {7, 7}},
        {"report_last_sent_on", {"2099-01-01", ""}},  // written only by the report task
        {"smtp_host", {" smtp.example.org ", "smtp.example.org"}},
        {"smtp_port", {465, 465}},
        {"smtp_user", {" benutzer ", "benutzer"}},
        {"smtp_password", {" smtp geheim ", " smtp geheim "}},
        {"smtp_from", {" absender@example.org ", "absender@example.org"}},
        {"smtp_security", {"tls", "tls"}},
        {"upload_expiry_hours", {24, 24}},
    };
    ASSERT_EQ(samples.size(), SettingsColumns.size()) << "every column needs a sample";

    for (const auto& c : SettingsColumns) {
        const std::string key(c.key);
        ASSERT_TRUE(samples.contains(key)) << "no sample for " << key;
        const Sample& sample = samples.at(key);
        Store store;
        ASSERT_TRUE(store.update(baseRequest())) << key;
        const domain::Settings before = store.stored();
        core::Json req = baseRequest();
        req[key] = sample.sent;
        auto saved = store.update(req);
        ASSERT_TRUE(saved) << key << ": " << saved.error().text();

        const domain::Settings after = store.stored();
        for (const auto& other : SettingsColumns) {
            const core::Json want = &other == &c ? sample.stored : valueOf(other, before);
            EXPECT_EQ(valueOf(other, after), want) << "sent " << key << ", read " << other.key;
        }

        // Only the samples of secrets hold "geheim": it must reach neither the answer nor the file.
        const core::Json cell = cellOf(*store.db, c);
        const core::Json answer = api::SettingsResponse(after);
        EXPECT_EQ(core::EncodeJSON(answer).find("geheim"), std::string::npos) << key;
        EXPECT_EQ(cell.dump().find("geheim"), std::string::npos) << key;
        if (c.IsSecret()) {
            EXPECT_FALSE(answer.contains(key)) << key;
            EXPECT_EQ(answer[std::string(c.secret.storedKey)], true) << key;
        } else {
            EXPECT_EQ(cell, sample.stored) << key;
            EXPECT_EQ(answer[key], sample.stored) << key;
        }

        // Sending an empty value keeps what a SetUnlessEmpty column holds.
        if (c.change == SettingsChange::SetUnlessEmpty) {
            req[key] = "";
            ASSERT_TRUE(store.update(req)) << key;
            EXPECT_EQ(valueOf(c, store.stored()), sample.stored) << key;
        }
    }
}

TEST(SettingsColumns, NamesKeysAndMembersAreDistinct) {
    std::set<std::string> columns, keys;
    for (const auto& c : SettingsColumns) {
        EXPECT_TRUE(columns.insert(std::string(c.column)).second) << c.column;
        // Keys of a request match without regard to case.
        EXPECT_TRUE(keys.insert(lower(c.key)).second) << c.key;
        if (c.IsSecret()) {
            EXPECT_TRUE(keys.insert(std::string(c.secret.storedKey)).second) << c.secret.storedKey;
        }
    }
    for (const char* stamp : {"id", "created_at", "updated_at"}) {
        EXPECT_FALSE(columns.contains(stamp)) << stamp;
        EXPECT_FALSE(keys.contains(stamp)) << stamp;
    }
    for (std::size_t i = 0; i < SettingsColumns.size(); ++i) {
        for (std::size_t j = i + 1; j < SettingsColumns.size(); ++j) {
            EXPECT_FALSE(sameMember(SettingsColumns[i], SettingsColumns[j]))
                << SettingsColumns[i].key << " and " << SettingsColumns[j].key << " share a member";
        }
    }
}
