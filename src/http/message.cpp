// Request and response parts shared by every layer: header fields in arrival order (names compared
// without regard to ASCII case), fixed fields that become ordinary ones on their first change,
// the cancellation of a streaming body, and splitting a target into path and query.
#include "http/message.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace uploader::http {

// The header lines are joined once, here. The fields stay views, so the text they point to must
// outlive this object.
FixedFields::FixedFields(std::vector<std::pair<std::string_view, std::string_view>> fields) : fields_(std::move(fields)) {
    for (const auto& [name, value] : fields_) {
        wire_.append(name);
        wire_.append(": ");
        wire_.append(value);
        wire_.append("\r\n");
    }
}

bool FixedFields::Contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return core::EqualsIgnoringAsciiCase(f.first, name); });
}

// The first match wins, own fields before fixed ones. A missing field and an empty value look
// alike here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (core::EqualsIgnoringAsciiCase(k, name)) return v;
    }
    if (fixed_ != nullptr) {
        for (const auto& [k, v] : fixed_->Fields()) {
            if (core::EqualsIgnoringAsciiCase(k, name)) return v;
        }
    }
    return {};
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return core::EqualsIgnoringAsciiCase(f.first, name); }) ||
           (fixed_ != nullptr && fixed_->Contains(name));
}

// Neither argument may point into this object's own fields, because Del can free or move that text
// before it is copied.
void Headers::Set(std::string_view name, std::string_view value) {
    Del(name);
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
    // Without this step the new field would hide a fixed one of the same name from Get.
    unfix(name);
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
    unfix(name);
    std::erase_if(fields_, [&](const auto& f) { return core::EqualsIgnoringAsciiCase(f.first, name); });
}

// Copies the whole fixed set, not just the named field, to the front, so order is kept and later
// changes touch only the copies. A name outside the set changes nothing.
void Headers::unfix(std::string_view name) {
    if (fixed_ == nullptr || !fixed_->Contains(name)) return;
    const auto& fixed = fixed_->Fields();
    fields_.insert(fields_.begin(), fixed.size(), {});
    for (std::size_t i = 0; i < fixed.size(); ++i) fields_[i] = {std::string(fixed[i].first), std::string(fixed[i].second)};
    fixed_ = nullptr;
}

void BodySink::Cancel() {
    std::function<void()> interrupt;
    {
        const std::lock_guard lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        interrupt = interrupt_;
    }
    // Called with the lock released, so the callback can itself ask Cancelled. The early return
    // above keeps a second Cancel from running it again.
    if (interrupt) interrupt();
}

bool BodySink::Cancelled() const {
    const std::lock_guard lock(mu_);
    return cancelled_;
}

// Flag and callback change under the same lock, so whichever of Cancel and OnCancel comes second
// sees the other's work: a callback registered after the cancellation runs at once, here.
void BodySink::OnCancel(std::function<void()> interrupt) {
    bool now = false;
    {
        const std::lock_guard lock(mu_);
        interrupt_ = interrupt;
        now = cancelled_;
    }
    if (now && interrupt) interrupt();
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
