/*
 * Chooses between English and German message text through one process-wide atomic, which T reads
 * on every call, so text fetched before SetCurrent runs is English.
 */
#include "logging/language.hpp"

#include <atomic>

#include "core/utf8.hpp"

namespace uploader::logging {

namespace {
std::atomic<Language> current{Language::English};
}

Language Detect(const std::function<std::string(std::string_view)>& lookup) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = lookup(name);
        const std::string_view trimmed = core::TrimSpace(value);
        if (trimmed.empty()) continue;
        const std::string lower = core::ToLower(trimmed);
        // The first non-blank variable settles it even when it is not German: LC_ALL=C with
        // LANG=de_DE gives English.
        return lower.size() >= 2 && lower.starts_with("de") ? Language::German : Language::English;
    }
    return Language::English;
}

void SetCurrent(Language language) { current.store(language, std::memory_order_relaxed); }

Language Current() { return current.load(std::memory_order_relaxed); }

const char* T(const char* english, const char* german) { return Current() == Language::German ? german : english; }

}  // namespace uploader::logging
