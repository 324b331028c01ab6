#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace uploader::logging {

enum class Language { English = 0, German = 1 };

// Decides the message language from LC_ALL, LC_MESSAGES and LANG (first non-empty wins).
Language Detect(const std::function<std::string(std::string_view)>& lookup);
// Stores the language for the process; done once before start-up.
void SetCurrent(Language language);
Language Current();
// The German text when the process language is German, else the English one.
const char* T(const char* english, const char* german);

}  // namespace uploader::logging
