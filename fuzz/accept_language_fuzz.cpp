// Properties of FromAcceptLanguage:
// - the answer is "de" or "en";
// - the first entry naming German or English decides: appending ",en" and ",de" gives the same answer
//   as the header alone when it names one, and those two answers when it names none (default "de");
// - a leading "en," or "de," always decides;
// - ASCII letter case does not matter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/lang.hpp"
#include "check.hpp"
#include "core/text.hpp"

using fuzzcheck::check;
using uploader::api::FromAcceptLanguage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    const std::string_view lang = FromAcceptLanguage(header);
    check(lang == "de" || lang == "en", "the language is neither de nor en");

    const std::string_view withEn = FromAcceptLanguage(header + ",en");
    const std::string_view withDe = FromAcceptLanguage(header + ",de");
    if (withEn == withDe) {
        check(lang == withEn, "an appended entry overrode an earlier match");
    } else {
        check(withEn == "en" && withDe == "de" && lang == "de", "no match in the header, yet not the default de");
    }
    check(FromAcceptLanguage("en," + header) == "en", "a leading en did not decide");
    check(FromAcceptLanguage("DE-at;q=0.1 ," + header) == "de", "a leading de-AT did not decide");

    check(FromAcceptLanguage(uploader::core::AsciiUpper(header)) == lang, "letter case changed the language");
    return 0;
}
