#include <gtest/gtest.h>

#include "platform/Locale.h"

namespace {

TEST(LocaleTest, UserInterfaceLanguageAndLocaleNameFromPosixLocale) {
    struct Case {
        const char* Locale;
        uint16_t LangId;
        const char* Name;
    };
    const Case cases[] = {
        {"de_DE.UTF-8", 1031, "de-DE"},
        {"de_AT.UTF-8", 3079, "de-AT"},
        {"de_BE.UTF-8", 1031, "de-BE"},  // a territory without its own LANGID: the language's main one
        {"de", 1031, "de"},
        {"fr_CA.utf8", 3084, "fr-CA"},
        {"es_ES@euro", 3082, "es-ES"},
        {"es_MX", 2058, "es-MX"},
        {"tr_TR.ISO-8859-9", 1055, "tr-TR"},
        {"en_GB.UTF-8", 2057, "en-GB"},
        {"en_US", 1033, "en-US"},
        {"sr_RS@latin", 10266, "sr-RS"},
        {"es_419.UTF-8", 3082, "es-419"},
        {"C", 1033, "xx"},
        {"C.UTF-8", 1033, "xx"},
        {"POSIX", 1033, "xx"},
        {"", 1033, "xx"},
        {"xx_YY", 1033, "xx-YY"},  // a language we have no LANGID for: English texts
        {"Deutsch", 1033, "xx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Locale);
        EXPECT_EQ(platform::UILanguageFromLocale(c.Locale), c.LangId);
        EXPECT_EQ(platform::LocaleNameFromLocale(c.Locale), c.Name);
    }
}

TEST(LocaleTest, ShortDateFollowsTheLocale) {
    // 2024-03-05 12:00 UTC is that date in every time zone from UTC-11 to UTC+11.
    const std::time_t when = 1709640000;
    EXPECT_EQ(platform::ShortDateString(when, "C"), "03/05/24");
    EXPECT_EQ(platform::ShortDateString(when, "no_SUCH.locale"), "03/05/24");  // not installed: C's format
}

}  // namespace
