#pragma once
// The user's language and formats, taken from the POSIX locale environment, in the shapes the
// program knows from Windows: a LANGID for the user-interface language ("1031" for German), a
// locale name ("de-DE") and the short date format.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// The locale text that names the user's language: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG; empty when none is set.
std::string UserMessagesLocale();
// The same for formats (dates): LC_ALL, LC_TIME, LANG.
std::string UserFormatsLocale();

struct TLocaleParts {
    std::string Language;   // "de"; empty for "C", "POSIX" and unparsable texts
    std::string Territory;  // "DE"; may be empty
};
// Splits a POSIX locale text of the form language[_territory][.codeset][@modifier].
TLocaleParts ParseLocale(std::string_view posixLocale);

// The Windows LANGID of a language and territory, 0 when the language is unknown. An unknown or
// empty territory gives the language's main LANGID (German: 1031).
uint16_t LangIdOf(std::string_view language, std::string_view territory);

// The user-interface LANGID for a POSIX locale text: 1033 (English, United States) when it names
// no known language, as for "C" and "POSIX".
uint16_t UILanguageFromLocale(std::string_view posixLocale);
// The user's user-interface LANGID (from UserMessagesLocale).
uint16_t UserUILanguage();

// The locale name for a POSIX locale text: "de-DE", "de" without territory, "xx" when it cannot
// be determined ("C", "POSIX", empty).
std::string LocaleNameFromLocale(std::string_view posixLocale);
// The user's locale name (from UserMessagesLocale).
std::string UserLocaleName();

// `when` (local time) as text in the short date format of the locale `posixLocale` ("" means the
// user's); the "C" locale's format when that locale is not installed.
std::string ShortDateString(std::time_t when, const std::string& posixLocale = {});

}  // namespace platform
