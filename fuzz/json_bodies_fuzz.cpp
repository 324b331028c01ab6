// Properties of the JSON request bodies:
// - ParseJSON answers every input with a value or an error, never an exception;
// - it accepts what nlohmann's own parse accepts, with the same value, key order and number kinds,
//   unless the nesting is deeper than MaxJSONDepth, which it refuses as "exceeded max depth", or the
//   text holds a NUL byte, where the library stops reading;
// - a value wrapped so that it nests exactly MaxJSONDepth deep parses; one level more is refused, and
//   so is anything at all behind MaxJSONDepth + 1 opening brackets;
// - a value repeated as many items, as many members, or as one member many times parses to what
//   those repetitions mean (the last of repeated keys wins, the first keeps its place);
// - a parsed value written by EncodeJSON (compact and indented) parses to the same value, and the
//   text has no raw '<', '>', '&', U+2028 or U+2029;
// - decoding into each API request record is idempotent: the record written back as JSON with its
//   own keys decodes to the same record;
// - an instant that ParseTime accepts comes back unchanged (instant and offset) through both of its
//   text forms.
#include <algorithm>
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

// Same value, same kinds of number, same key order.
bool sameTree(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        auto i = a.items().begin();
        for (const auto& [key, value] : b.items()) {
            if (i.key() != key || !sameTree(i.value(), value)) return false;
            ++i;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTree(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

// Levels of arrays and objects, counting the value itself.
std::size_t depth(const Json& v) {
    if (!v.is_structured()) return 0;
    std::size_t inner = 0;
    for (const auto& item : v) inner = std::max(inner, depth(item));
    return inner + 1;
}

// text inside `levels` containers, arrays and objects taking turns as the input's first byte decides.
std::string wrap(std::string_view text, std::size_t levels, bool arrayFirst) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        const bool array = (i % 2 == 0) == arrayFirst;
        open += array ? "[" : "{\"w\":";
        close.insert(0, array ? "]" : "}");
    }
    return open + std::string(text) + close;
}

void agreesWithLibrary(std::string_view input, const Result<Json>& parsed) {
    // The library stops at a NUL byte as if the text ended there; no JSON text holds one.
    if (input.find('\0') != std::string_view::npos) {
        check(!parsed, "a document with a NUL byte is accepted");
        return;
    }
    std::optional<Json> reference;
    try {
        reference = Json::parse(input);
    } catch (const Json::exception&) {
    }
    if (!parsed) {
        const bool tooDeep = parsed.error().text() == "exceeded max depth";
        check(!reference || (tooDeep && depth(*reference) > core::MaxJSONDepth), "a document the library parses is refused");
        return;
    }
    check(reference.has_value(), "a document the library refuses is accepted");
    check(sameTree(*parsed, *reference), "the value differs from the library's parse");
}

void depthLimit(std::string_view input, const Result<Json>& parsed) {
    const bool arrayFirst = input.empty() || (static_cast<unsigned char>(input.front()) & 1) != 0;
    const auto behindLimit = core::ParseJSON(wrap(input, core::MaxJSONDepth + 1, arrayFirst));
    check(!behindLimit && behindLimit.error().text() == "exceeded max depth", "a document nested too deeply is accepted");
    if (!parsed || depth(*parsed) > core::MaxJSONDepth) return;
    const std::size_t room = core::MaxJSONDepth - depth(*parsed);
    const auto atLimit = core::ParseJSON(wrap(input, room, arrayFirst));
    check(atLimit.has_value(), "a document nested within the limit is refused");
    const Json* inner = &*atLimit;
    for (std::size_t i = 0; i < room; ++i) inner = inner->is_array() ? &inner->front() : &inner->at("w");
    check(sameTree(*inner, *parsed), "a wrapped document parses to another value");
    const auto overLimit = core::ParseJSON(wrap(input, room + 1, arrayFirst));
    check(!overLimit && overLimit.error().text() == "exceeded max depth", "a document one level too deep is accepted");
}

void repetitions(std::string_view input, const Json& value) {
    // More members than an object searches linearly, so that both ways of finding keys run.
    constexpr std::size_t n = 40;
    std::string items = "[", members = "{", same = "{";
    for (std::size_t i = 0; i < n; ++i) {
        const std::string sep = i + 1 < n ? "," : "";
        items += std::string(input) + sep;
        members += "\"m" + std::to_string(i) + "\":" + std::string(input) + sep;
        same += "\"first\":" + std::to_string(i) + ",\"m\":" + std::string(input) + sep;
    }
    const auto list = core::ParseJSON(items + "]");
    check(list && list->size() == n && sameTree(list->back(), value), "repeated items parse differently");
    const auto object = core::ParseJSON(members + "}");
    check(object && object->size() == n, "distinct members are lost");
    if (object) {
        std::size_t i = 0;
        for (const auto& [key, item] : object->items()) {
            check(key == "m" + std::to_string(i++) && sameTree(item, value), "distinct members parse differently");
        }
    }
    const auto repeated = core::ParseJSON(same + "}");
    check(repeated && repeated->size() == 2, "a repeated member is not folded into one");
    if (repeated) {
        check(repeated->begin().key() == "first" && repeated->at("first") == n - 1, "a repeated key keeps the first value or moves");
        check(sameTree(repeated->at("m"), value), "a repeated member parses differently");
    }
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
    agreesWithLibrary(input, parsed);
    depthLimit(input, parsed);
    if (!parsed) return 0;
    if (depth(*parsed) < core::MaxJSONDepth) repetitions(input, *parsed);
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
