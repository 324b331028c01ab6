// ParseJSON builds the value from nlohmann's SAX events, so that work and stack stay bounded whatever
// shape a client sends. The library's own parse finds each object member by a linear search (quadratic
// in the keys) and copies the members whenever an object's vector grows (pair<const string, json>
// cannot move), which deep-copies nested values by recursion.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/keyed_hash.hpp"

namespace uploader::core {

namespace {

// Objects up to this size find a repeated key by comparing with each earlier one; larger ones hash.
constexpr std::size_t linearLookupMembers = 16;

// Texts as Go's encoding/json gives them.
Error syntaxError(std::string_view text, std::size_t byte) {
    const std::size_t offset = byte == 0 ? 0 : byte - 1;
    if (offset >= text.size()) return Error("unexpected end of JSON input");
    const char c = text[offset];
    const std::string shown = (c >= 0x20 && c < 0x7F) ? fmt::format("'{}'", c)
                                                        : fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
    return Error(fmt::format("invalid character {} at offset {}", shown, offset + 1));
}

// Each open container sits on a stack. An array takes its items as they come (a vector of json grows
// by moving). An object's members wait on the stack until it closes and is built with its size known,
// so its member vector never grows. A repeated key is found when it arrives, in constant time, and
// its value replaces the earlier one's, which keeps its place, as nlohmann's parse does.
class Builder {
public:
    explicit Builder(std::string_view text) : text_(text) {}

    bool null() { return push(Json(nullptr)); }
    bool boolean(bool v) { return push(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return push(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return push(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return push(Json(v)); }
    bool string(std::string& v) { return push(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(std::string& k);
    bool end_object();
    bool end_array();

    bool parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) {
        // The parser reports a number beyond a double (1e999) as out_of_range: well-formed JSON that
        // no value can hold, as Go says too.
        if (dynamic_cast<const Json::out_of_range*>(&e) != nullptr) {
            error_ = Error(fmt::format("json: cannot unmarshal number {} into Go value of type float64", token));
        } else {
            error_ = syntaxError(text_, byte);
        }
        return false;
    }

    Result<Json> Finish(bool parsed) {
        if (!parsed) return fail(error_);
        return std::move(values_.front());
    }

private:
    // Member indexes of a large object, hashed and compared by their names in keys_.
    struct NameHash {
        const std::vector<std::string>* keys;
        std::size_t operator()(std::size_t i) const { return KeyedHash()((*keys)[i]); }
    };
    struct SameName {
        const std::vector<std::string>* keys;
        bool operator()(std::size_t a, std::size_t b) const { return (*keys)[a] == (*keys)[b]; }
    };
    using NameIndex = std::unordered_set<std::size_t, NameHash, SameName>;

    struct Open {
        bool array;
        std::size_t at;    // an array: its place in values_; an object: where its values start
        std::size_t keys;  // an object: where its names start in keys_
        std::size_t replace = npos;  // member whose value the next one replaces (its key came again)
        std::unique_ptr<NameIndex> names;  // kept once the object outgrows a linear search
    };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    bool open(bool array) {
        if (open_.size() == MaxJSONDepth) {
            error_ = Error("exceeded max depth");
            return false;
        }
        if (array) values_.emplace_back(Json::value_t::array);
        open_.push_back({array, array ? values_.size() - 1 : values_.size(), keys_.size(), npos, nullptr});
        return true;
    }

    bool push(Json&& v) {
        if (open_.empty()) {
            values_.push_back(std::move(v));
        } else if (Open& o = open_.back(); o.array) {
            values_[o.at].get_ref<Json::array_t&>().push_back(std::move(v));
        } else if (o.replace != npos) {
            values_[o.at + o.replace] = std::move(v);
            o.replace = npos;
        } else {
            values_.push_back(std::move(v));
        }
        return true;
    }

    std::string_view text_;
    std::vector<Json> values_;
    std::vector<std::string> keys_;
    std::vector<Open> open_;
    Error error_;
};

bool Builder::key(std::string& k) {
    Open& o = open_.back();
    keys_.push_back(std::move(k));
    const std::size_t last = keys_.size() - 1;
    std::size_t earlier = npos;
    if (o.names) {
        const auto [at, fresh] = o.names->insert(last);
        if (!fresh) earlier = *at;
    } else {
        for (std::size_t i = o.keys; i < last; ++i) {
            if (keys_[i] == keys_[last]) {
                earlier = i;
                break;
            }
        }
        if (earlier == npos && last - o.keys + 1 > linearLookupMembers) {
            o.names = std::make_unique<NameIndex>(0, NameHash{&keys_}, SameName{&keys_});
            for (std::size_t i = o.keys; i <= last; ++i) o.names->insert(i);
        }
    }
    if (earlier != npos) {
        keys_.pop_back();
        o.replace = earlier - o.keys;
    }
    return true;
}

bool Builder::end_object() {
    const std::size_t at = open_.back().at, keys = open_.back().keys;
    open_.pop_back();
    const std::size_t n = values_.size() - at;
    Json object(Json::value_t::object);
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) members.emplace_back(std::move(keys_[keys + i]), std::move(values_[at + i]));
    values_.resize(at);
    keys_.resize(keys);
    return push(std::move(object));
}

bool Builder::end_array() {
    open_.pop_back();
    Json array = std::move(values_.back());
    values_.pop_back();
    return push(std::move(array));
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
    Builder builder(text);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    // The library ends the text at a NUL byte. JSON has no place for one, and any before the value's end
    // was already refused, so one here is trailing data.
    if (const auto nul = text.find('\0'); parsed && nul != std::string_view::npos) return fail(syntaxError(text, nul + 1));
    return builder.Finish(parsed);
}

}  // namespace uploader::core
