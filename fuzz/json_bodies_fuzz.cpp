// Properties of the JSON request bodies:
// - ParseJSON answers every input with a value or an error, never an exception;
// - a parsed value written by EncodeJSON (compact and indented) parses to the same value, and the
//   text has no raw '<', '>', '&', U+2028 or U+2029;
// - decoding into each API request record is idempotent: the record written back as JSON with its
//   own keys decodes to the same record;
// - an instant that ParseTime accepts comes back unchanged (instant and offset) through both of its
//   text forms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

using fuzzcheck::check;
using namespace uploader;
using core::Json;

namespace {

enum class Kind { Text, Int, Bool, List, Instant };

struct Field {
    const char* key;
    Kind kind;
};

struct Record {
    const char* name;
    std::vector<Field> fields;
};

// The request records the controllers decode, with their keys and types.
const std::vector<Record>& records() {
    static const std::vector<Record> all = {
        {"controllers.loginRequest", {{"username", Kind::Text}, {"password", Kind::Text}}},
        {"controllers.createLinkRequest",
         {{"label", Kind::Text}, {"target_dir", Kind::Text}, {"expires_at", Kind::Instant}, {"note", Kind::Text}}},
        {"controllers.setActiveRequest", {{"active", Kind::Bool}}},
        {"controllers.createKeyRequest", {{"name", Kind::Text}, {"scope", Kind::Text}, {"expires_in_days", Kind::Int}}},
        {"controllers.codeRequest",
         {{"label", Kind::Text}, {"password", Kind::Text}, {"base_target_dir", Kind::Text}, {"link_ttl_hours", Kind::Int},
          {"active", Kind::Bool}}},
        {"controllers.startRequest", {{"name", Kind::Text}, {"password", Kind::Text}}},
        {"controllers.updateStepRequest", {{"title", Kind::Text}, {"body", Kind::Text}}},
        {"controllers.createUserRequest",
         {{"username", Kind::Text}, {"email", Kind::Text}, {"password", Kind::Text}, {"first_name", Kind::Text},
          {"last_name", Kind::Text}, {"roles", Kind::List}}},
        {"controllers.updateRolesRequest", {{"roles", Kind::List}}},
        {"controllers.updateSettingsRequest",
         {{"crowdsec_enabled", Kind::Bool}, {"crowdsec_lapi_url", Kind::Text}, {"crowdsec_ban_minutes", Kind::Int},
          {"local_block_minutes", Kind::Int}, {"max_upload_bytes", Kind::Int}, {"report_recipients", Kind::List},
          {"smtp_port", Kind::Int}, {"smtp_security", Kind::Text}}},
    };
    return all;
}

using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>, std::optional<core::Time>>;

// As the controllers read a field: JsonFields, and for instants a text that ParseTime accepts.
bool readField(const core::JsonFields& fields, const Field& f, Value& out) {
    switch (f.kind) {
        case Kind::Text: return fields.Read(f.key, std::get<std::string>(out = std::string())).has_value();
        case Kind::Int: return fields.Read(f.key, std::get<std::int64_t>(out = std::int64_t{0})).has_value();
        case Kind::Bool: return fields.Read(f.key, std::get<bool>(out = false)).has_value();
        case Kind::List: return fields.Read(f.key, std::get<std::vector<std::string>>(out = std::vector<std::string>())).has_value();
        case Kind::Instant: {
            out = std::optional<core::Time>();
            const Json* v = fields.Find(f.key);
            if (v == nullptr || v->is_null()) return true;
            if (!v->is_string()) return false;
            const auto t = core::ParseTime(v->get<std::string>());
            if (t) out = t;
            return t.has_value();
        }
    }
    return false;
}

std::optional<std::vector<Value>> decode(const Record& r, const Json& body) {
    const core::JsonFields fields(body, r.name);
    std::vector<Value> values(r.fields.size());
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        if (!readField(fields, r.fields[i], values[i])) return std::nullopt;
    }
    return values;
}

Json encode(const Record& r, const std::vector<Value>& values) {
    Json out = Json::object();
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        const char* key = r.fields[i].key;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::optional<core::Time>>) {
                    if (v) out[key] = core::FormatRFC3339(*v);
                } else {
                    out[key] = v;
                }
            },
            values[i]);
    }
    return out;
}

bool sameValues(const std::vector<Value>& a, const std::vector<Value>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto* ta = std::get_if<std::optional<core::Time>>(&a[i]);
        const auto* tb = std::get_if<std::optional<core::Time>>(&b[i]);
        if (ta != nullptr && tb != nullptr) {
            if (ta->has_value() != tb->has_value()) return false;
            if (*ta && ((*ta)->at != (*tb)->at || (*ta)->offset != (*tb)->offset)) return false;
        } else if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

void checkEncoding(const std::string& text) {
    check(text.find_first_of("<>&") == std::string::npos, "raw <, > or & in encoded JSON");
    check(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
          "raw U+2028 or U+2029 in encoded JSON");
}

void instant(std::string_view s) {
    const auto t = core::ParseTime(s);
    if (!t) return;
    for (const std::string& text : {core::FormatRFC3339(*t), core::FormatDBTime(*t)}) {
        const auto back = core::ParseTime(text);
        check(back.has_value(), "a formatted instant does not parse");
        check(back->at == t->at && back->offset == t->offset, "an instant changed through its text form");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    instant(input);
    const auto parsed = core::ParseJSON(input);
    if (!parsed) return 0;
    for (const int indent : {0, 2}) {
        const std::string text = core::EncodeJSON(*parsed, indent);
        checkEncoding(text);
        const auto again = core::ParseJSON(text);
        check(again.has_value(), "encoded JSON does not parse");
        check(*again == *parsed, "encoded JSON parses to another value");
    }
    for (const Record& r : records()) {
        const auto values = decode(r, *parsed);
        if (!values) continue;
        const auto again = decode(r, encode(r, *values));
        check(again.has_value(), "a decoded record written back does not decode");
        check(sameValues(*values, *again), "a decoded record written back decodes differently");
    }
    return 0;
}
