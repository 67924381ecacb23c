/*
 * Maps the POSIX locale environment onto Windows-style language identifiers, locale names and
 * short dates. FirstSet picks the environment text, ParseLocale splits it into a lower-case
 * language and an upper-case territory, and LangIdOf looks the pair up in kLangIds. The public
 * functions only add defaults for unknown languages. ShortDateString opens the named locale for
 * its time category alone and formats through the *_l calls, so it neither reads nor changes the
 * process-wide locale.
 */
#include "platform/Locale.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>

#include "platform/Text.h"

namespace platform {

namespace {

// Language is lower-case and territory upper-case, the same shape ParseLocale returns, because
// LangIdOf compares them exactly.
struct LangIdEntry {
    const char* Language;
    const char* Territory;
    uint16_t LangId;
};

// The first row of a language is its main LANGID.
constexpr LangIdEntry kLangIds[] = {
    {"af", "ZA", 1078},  {"sq", "AL", 1052},  {"ar", "SA", 1025},  {"ar", "IQ", 2049},  {"ar", "EG", 3073},
    {"ar", "LY", 4097},  {"ar", "DZ", 5121},  {"ar", "MA", 6145},  {"ar", "TN", 7169},  {"ar", "OM", 8193},
    {"ar", "YE", 9217},  {"ar", "SY", 10241}, {"ar", "JO", 11265}, {"ar", "LB", 12289}, {"ar", "KW", 13313},
    {"ar", "AE", 14337}, {"ar", "BH", 15361}, {"ar", "QA", 16385}, {"hy", "AM", 1067},  {"az", "AZ", 1068},
    {"eu", "ES", 1069},  {"be", "BY", 1059},  {"bg", "BG", 1026},  {"ca", "ES", 1027},  {"zh", "CN", 2052},
    {"zh", "TW", 1028},  {"zh", "HK", 3076},  {"zh", "SG", 4100},  {"zh", "MO", 5124},  {"hr", "HR", 1050},
    {"cs", "CZ", 1029},  {"da", "DK", 1030},  {"nl", "NL", 1043},  {"nl", "BE", 2067},  {"en", "US", 1033},
    {"en", "GB", 2057},  {"en", "AU", 3081},  {"en", "CA", 4105},  {"en", "NZ", 5129},  {"en", "IE", 6153},
    {"en", "ZA", 7177},  {"en", "JM", 8201},  {"en", "BZ", 10249}, {"en", "TT", 11273}, {"en", "ZW", 12297},
    {"en", "PH", 13321}, {"en", "IN", 16393}, {"en", "MY", 17417}, {"en", "SG", 18441}, {"et", "EE", 1061},
    {"fi", "FI", 1035},  {"fr", "FR", 1036},  {"fr", "BE", 2060},  {"fr", "CA", 3084},  {"fr", "CH", 4108},
    {"fr", "LU", 5132},  {"fr", "MC", 6156},  {"ka", "GE", 1079},  {"de", "DE", 1031},  {"de", "CH", 2055},
    {"de", "AT", 3079},  {"de", "LU", 4103},  {"de", "LI", 5127},  {"el", "GR", 1032},  {"he", "IL", 1037},
    {"hi", "IN", 1081},  {"hu", "HU", 1038},  {"is", "IS", 1039},  {"id", "ID", 1057},  {"it", "IT", 1040},
    {"it", "CH", 2064},  {"ja", "JP", 1041},  {"kk", "KZ", 1087},  {"ko", "KR", 1042},  {"lv", "LV", 1062},
    {"lt", "LT", 1063},  {"mk", "MK", 1071},  {"ms", "MY", 1086},  {"nb", "NO", 1044},  {"no", "NO", 1044},
    {"nn", "NO", 2068},  {"fa", "IR", 1065},  {"pl", "PL", 1045},  {"pt", "BR", 1046},  {"pt", "PT", 2070},
    {"ro", "RO", 1048},  {"ru", "RU", 1049},  {"sr", "RS", 10266}, {"sk", "SK", 1051},  {"sl", "SI", 1060},
    {"es", "ES", 3082},  {"es", "MX", 2058},  {"es", "GT", 4106},  {"es", "CR", 5130},  {"es", "PA", 6154},
    {"es", "DO", 7178},  {"es", "VE", 8202},  {"es", "CO", 9226},  {"es", "PE", 10250}, {"es", "AR", 11274},
    {"es", "EC", 12298}, {"es", "CL", 13322}, {"es", "UY", 14346}, {"es", "PY", 15370}, {"es", "BO", 16394},
    {"es", "SV", 17418}, {"es", "HN", 18442}, {"es", "NI", 19466}, {"es", "PR", 20490}, {"es", "US", 21514},
    {"sv", "SE", 1053},  {"sv", "FI", 2077},  {"th", "TH", 1054},  {"tr", "TR", 1055},  {"uk", "UA", 1058},
    {"ur", "PK", 1056},  {"uz", "UZ", 1091},  {"vi", "VN", 1066},
};

// Returned by UILanguageFromLocale when LangIdOf finds nothing.
constexpr uint16_t kEnglishUnitedStates = 1033;

// The order of names is their priority. A variable set to "" is skipped like an unset one, so
// LANG="" with LC_ALL unset gives an empty result.
std::string FirstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return {};
}

// Gives true for empty text; ParseLocale rejects empty parts through its size checks.
bool AllOf(std::string_view text, bool (*test)(char)) {
    for (char c : text) {
        if (!test(c)) return false;
    }
    return true;
}

bool IsLowerLetter(char c) {
    return c >= 'a' && c <= 'z';
}
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Owns a locale_t.
class LocaleHandle {
  public:
    explicit LocaleHandle(locale_t handle) : handle_(handle) {}
    ~LocaleHandle() {
        // A failed newlocale yields a null handle, which must not be freed.
        if (handle_ != locale_t(0)) ::freelocale(handle_);
    }
    // Copying is deleted so each handle is freed exactly once.
    LocaleHandle(const LocaleHandle&) = delete;
    LocaleHandle& operator=(const LocaleHandle&) = delete;
    locale_t Get() const { return handle_; }

  private:
    locale_t handle_;
};

}  // namespace

std::string UserMessagesLocale() {
    return FirstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
}
std::string UserFormatsLocale() {
    return FirstSet({"LC_ALL", "LC_TIME", "LANG"});
}

TLocaleParts ParseLocale(std::string_view posixLocale) {
    std::string_view text = posixLocale;
    // Codeset and modifier are cut first: "de_DE.UTF-8@euro" becomes "de_DE".
    if (const size_t cut = text.find_first_of(".@"); cut != std::string_view::npos)
        text = text.substr(0, cut);
    std::string_view language = text, territory;
    if (const size_t underscore = text.find('_'); underscore != std::string_view::npos) {
        language = text.substr(0, underscore);
        territory = text.substr(underscore + 1);
    }
    // The language must be two or three lower-case letters, so "C", "POSIX" and "" give empty
    // parts.
    if (language.size() < 2 || language.size() > 3 || !AllOf(language, IsLowerLetter)) return {};
    // A territory that is neither two letters nor three digits is dropped, but the language is
    // kept. "de_Deutschland" gives {"de",""}, "en_us" gives {"en","US"} and "es_419" gives
    // {"es","419"}.
    const bool territoryValid = (territory.size() == 2 && AllOf(territory, IsLetter)) ||
                                (territory.size() == 3 && AllOf(territory, IsDigit));
    if (!territoryValid) territory = {};
    return {std::string(language), AsciiUpper(territory)};
}

uint16_t LangIdOf(std::string_view language, std::string_view territory) {
    // Remembers the first row of the language. ("de","AT") sets main to 1031 on the "DE" row and
    // returns 3079 on the "AT" row. ("de","") matches no territory and returns 1031. An unknown
    // language returns 0.
    uint16_t main = 0;
    for (const LangIdEntry& entry : kLangIds) {
        if (language != entry.Language) continue;
        if (main == 0) main = entry.LangId;
        if (territory == entry.Territory) return entry.LangId;
    }
    return main;
}

uint16_t UILanguageFromLocale(std::string_view posixLocale) {
    const TLocaleParts parts = ParseLocale(posixLocale);
    const uint16_t langId = LangIdOf(parts.Language, parts.Territory);
    return langId != 0 ? langId : kEnglishUnitedStates;
}

uint16_t UserUILanguage() {
    return UILanguageFromLocale(UserMessagesLocale());
}

std::string LocaleNameFromLocale(std::string_view posixLocale) {
    const TLocaleParts parts = ParseLocale(posixLocale);
    if (parts.Language.empty()) return "xx";
    return parts.Territory.empty() ? parts.Language : parts.Language + "-" + parts.Territory;
}

std::string UserLocaleName() {
    return LocaleNameFromLocale(UserMessagesLocale());
}

std::string ShortDateString(std::time_t when, const std::string& posixLocale) {
    // An empty argument means the user's formats locale.
    const std::string name = posixLocale.empty() ? UserFormatsLocale() : posixLocale;
    LocaleHandle locale(::newlocale(LC_TIME_MASK, name.c_str(), locale_t(0)));
    // The "C" locale is opened only when the first open failed. Otherwise this handle holds null
    // and its destructor does nothing.
    LocaleHandle fallback(locale.Get() == locale_t(0) ? ::newlocale(LC_TIME_MASK, "C", locale_t(0))
                                                      : locale_t(0));
    const locale_t use = locale.Get() != locale_t(0) ? locale.Get() : fallback.Get();

    std::tm local{};
    ::localtime_r(&when, &local);
    const char* format = ::nl_langinfo_l(D_FMT, use);
    // Used when the locale has no date format.
    if (format == nullptr || format[0] == '\0') format = "%m/%d/%y";
    char buffer[128];
    const size_t length = ::strftime_l(buffer, sizeof buffer, format, &local, use);
    return std::string(buffer, length);
}

}  // namespace platform
