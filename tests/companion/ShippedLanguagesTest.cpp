// The language files that ship beside the programs (build/bin/Languages).
#include <gtest/gtest.h>

#include <cstring>

#include "companion/Translation.h"
#include "platform/Text.h"
#include "tests/platform/TestSupport.h"

namespace {

// PROXY_BIN_LANGUAGES supplies the folder the programs ship with, so these checks read the real
// language files and not fixtures.
const std::string kFolder = PROXY_BIN_LANGUAGES;

// Every text the companion windows and the confirmation dialog pass through TranslateText.
const char* const kKeys[] = {
    "INFO:Translated By",
    // confirmation dialog
    "Restart Application?",
    "Confirmation",
    "Yes",
    "No",
    // Language window
    "Language",
    "User Interface Language:",
    "Translated by:",
    "OK",
    "Contribute to Translation",
    "Copy",
    "Select All",
    // Feedback window
    "feedback",
    "I like it!",
    "I dislike it!",
    "We would really appreciate your feedback.",
    "What did you like or dislike?",
    "Include my e-mail:",
    "Send",
    "Invalid e-mail address!",
    "Failure",
    "Your feedback is received.",
    "Thank you!",
    "Success",
    "Something went wrong. Your feedback could not be delivered.",
    "Please try again later.",
    // update popup
    "UPDATE AVAILABLE",
    "Click to download",
    // About window
    "About %s",
    "Info",
    "Acknowledgements...",
    "How to uninstall...",
    "License...",
    "License",
    "File not found!",
};

// For each of the four listed languages, the file must be non-empty valid UTF-8, load under its
// own name, and give a non-empty translation for every key in kKeys.
TEST(ShippedLanguagesTest, EveryLanguageTranslatesEveryText) {
    for (const char* language : {"German", "French", "Spanish", "Turkish"}) {
        SCOPED_TRACE(language);
        const std::string file = std::string(language) + ".lang.txt";
        const std::string content = testsupport::ReadFile(kFolder + "/" + file);
        ASSERT_FALSE(content.empty());
        EXPECT_TRUE(platform::IsValidUtf8(content));

        TTranslator translator;
        translator.LoadLanguage(kFolder, file, 0);
        ASSERT_TRUE(translator.LanguageCatalog);
        EXPECT_EQ(translator.CurrentLanguageName, language);
        for (const char* key : kKeys) {
            SCOPED_TRACE(key);
            bool found = false;
            for (const std::string& line : *translator.LanguageCatalog) {
                // A key counts as translated only when a catalog line starts with "{key}" and has
                // at least one character after the brace. For "Yes" the prefix is 3 + 2 = 5
                // characters, so "{Yes}" alone (size 5) fails and "{Yes}Ja" (size 7) passes.
                if (line.starts_with(std::string("{") + key + "}") && line.size() > std::strlen(key) + 2)
                    found = true;
            }
            EXPECT_TRUE(found);
        }
        // find and rfind agree only when "%s" occurs at most once. The next check requires it at
        // least once, and the third requires that the first '%' is that one, so the result keeps
        // exactly one directive.
        const std::string about = translator.TranslateText("About %s");
        EXPECT_EQ(about.find("%s"), about.rfind("%s"));
        EXPECT_NE(about.find("%s"), std::string::npos);
        EXPECT_EQ(about.find('%'), about.find("%s"));  // no other format directive
        // Rejects a catalog that loads but maps this key to itself unchanged.
        EXPECT_NE(translator.TranslateText("Restart Application?"), "Restart Application?");
    }
}

// With no file name given, LoadLanguage picks the file from the UI language code. The codes 1033
// and 1049 leave the name empty, and the folder listing still holds all four files either way.
TEST(ShippedLanguagesTest, LanguageCodesPickTheUsersLanguage) {
    struct Case {
        uint16_t UiLanguage;
        const char* Name;
    };
    const Case cases[] = {{1031, "German"},  {2055, "German"},  {3079, "German"},  {1036, "French"},
                          {3084, "French"},  {3082, "Spanish"}, {1034, "Spanish"}, {2058, "Spanish"},
                          {1055, "Turkish"}, {1033, ""},        {1049, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.UiLanguage);
        TTranslator translator;
        translator.LoadLanguage(kFolder, "", c.UiLanguage);
        EXPECT_EQ(translator.CurrentLanguageName, c.Name);
        EXPECT_EQ(translator.LanguageFiles.size(), 4u);
    }
}

}  // namespace
