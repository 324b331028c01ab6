#pragma once

#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

// JSON helpers shared by the entities: instants in RFC 3339, absent optional values as null.
inline core::Json TimeJson(const core::Time& t) { return core::FormatRFC3339(t); }
inline core::Json TimeJson(const std::optional<core::Time>& t) {
    return t ? core::Json(core::FormatRFC3339(*t)) : core::Json(nullptr);
}
inline core::Json IntJson(const std::optional<std::int64_t>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace uploader::domain
