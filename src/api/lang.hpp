#pragma once

#include <string>
#include <string_view>

namespace uploader::api {

// Response languages.
inline constexpr std::string_view LangGerman = "de";
inline constexpr std::string_view LangEnglish = "en";

// The first Accept-Language entry naming German or English decides (weights are ignored); "de"
// when none does.
std::string_view FromAcceptLanguage(std::string_view header);

// The English twin of a known German message for "en", else the text unchanged.
std::string Translate(std::string_view language, std::string_view text);

}  // namespace uploader::api
