#include "http/message.hpp"

#include <algorithm>

namespace uploader::http {

bool SameFieldName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

std::string_view Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (SameFieldName(k, name)) return v;
    }
    return {};
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return SameFieldName(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
    Del(name);
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return SameFieldName(f.first, name); });
}

void Request::SetTarget(std::string_view t) {
    target = std::string(t);
    // Absolute form ("http://host/path?q"): routing only sees the path.
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos && t.substr(0, 1) != "/") {
        const auto slash = t.find('/', scheme + 3);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    const auto q = t.find('?');
    path = std::string(t.substr(0, q));
    rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
}

}  // namespace uploader::http
