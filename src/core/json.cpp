// JSON output as Go writes it (<, >, & and U+2028/9 escaped, invalid UTF-8 as \ufffd, keys in the
// value's own order) and field-by-field reading of request objects, whose keys match without regard to
// case and whose type errors read like Go's "json: cannot unmarshal ..." texts.
#include "core/json.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace uploader::core {

namespace {

// Appends s in quotes. The index moves by one byte for ASCII and by a whole rune otherwise, so a
// multi-byte character is never split.
void encodeString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                    break;
                default:
                    if (b < 0x20) {
                        out += "\\u00";
                        out += hex[b >> 4];
                        out += hex[b & 0xF];
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        const Rune r = DecodeRune(s, i);
        // Size 1 marks a byte that is not valid UTF-8. A real U+FFFD in the input takes three
        // bytes and is copied unchanged below.
        if (r.value == RuneError && r.size == 1) {
            out += "\\ufffd";
        } else if (r.value == 0x2028 || r.value == 0x2029) {
            out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, r.size));
        }
        i += r.size;
    }
    out += '"';
}

// Writes v by recursion, one call level per nesting level. depth is the level of v itself, so its
// members are indented at depth + 1 and its closing bracket at depth.
void encode(std::string& out, const Json& v, int indent, int depth) {
    // With indent 2, level 3 gives a line break and six blanks; with indent 0 nothing is written
    // and the output stays on one line.
    const auto newline = [&](int level) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                encodeString(out, key);
                out += indent > 0 ? ": " : ":";
                encode(out, item, indent, depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                encode(out, item, indent, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case Json::value_t::string:
            encodeString(out, v.get_ref<const std::string&>());
            return;
        // Numbers, booleans and null hold no text that needs escaping, so the library's own form
        // serves.
        default:
            out += v.dump();
    }
}

// The type word for error texts. The default branch takes nlohmann's three number types: signed,
// unsigned and floating point.
std::string_view jsonKind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::null: return "null";
        default: return "number";
    }
}

}  // namespace

std::string EncodeJSON(const Json& value, int indent) {
    std::string out;
    encode(out, value, indent, 0);
    return out;
}

// The exact spelling wins wherever it stands: in {"name":1,"NAME":2}, "name" finds 1, while "Name"
// has no exact match and finds 2, the last one that folds to it. The pointer leads into object_
// and is valid only while that value lives unchanged.
const Json* JsonFields::Find(std::string_view key) const {
    // A value that is no object looks like one without fields, so the Read methods succeed and
    // change nothing; only CheckObject reports it.
    if (!object_.is_object()) return nullptr;
    const auto exact = object_.find(std::string(key));
    if (exact != object_.end()) return &*exact;
    const Json* found = nullptr;
    for (const auto& [name, item] : object_.items()) {
        if (EqualFold(name, key)) found = &item;  // Go keeps the last of several matches
    }
    return found;
}

Status JsonFields::CheckObject() const {
    if (object_.is_object() || object_.is_null()) return {};
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", jsonKind(object_), record_));
}

// Names the key the caller asked for, not the spelling in the document. A string under "count" of
// record Req gives "json: cannot unmarshal string into Go struct field Req.count of type int64".
Error JsonFields::typeError(std::string_view key, const Json& value, std::string_view type) const {
    return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", jsonKind(value),
                             record_, key, type));
}

Status JsonFields::Read(std::string_view key, std::string& target) const {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return fail(typeError(key, *v, "string"));
    target = v->get<std::string>();
    return {};
}

Status JsonFields::Read(std::string_view key, std::int64_t& target) const {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return {};
    // is_number_integer is true for unsigned values too. They are kept out here because they may
    // exceed int64_t, and get their range check next.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        target = v->get<std::int64_t>();
        return {};
    }
    // 9223372036854775807 still fits; 9223372036854775808 falls through to the error that quotes
    // the number.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        target = static_cast<std::int64_t>(v->get<std::uint64_t>());
        return {};
    }
    // Reached by unsigned values that are too large and by floating-point ones, so 1.0 is refused
    // although it is whole.
    if (v->is_number()) {
        return fail(Error(fmt::format("json: cannot unmarshal number {} into Go struct field {}.{} of type int64",
                                      v->dump(), record_, key)));
    }
    return fail(typeError(key, *v, "int64"));
}

Status JsonFields::Read(std::string_view key, bool& target) const {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_boolean()) return fail(typeError(key, *v, "bool"));
    target = v->get<bool>();
    return {};
}

Status JsonFields::Read(std::string_view key, std::vector<std::string>& target) const {
    const Json* v = Find(key);
    if (v == nullptr) return {};
    // Unlike the scalar overloads, which keep the target on null, a list is emptied.
    if (v->is_null()) {
        target.clear();
        return {};
    }
    if (!v->is_array()) return fail(typeError(key, *v, "[]string"));
    // Items are gathered aside, so a wrong item halfway through leaves target as it was. A null
    // item counts as wrong too.
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return fail(typeError(key, item, "string"));
        out.push_back(item.get<std::string>());
    }
    target = std::move(out);
    return {};
}

}  // namespace uploader::core
