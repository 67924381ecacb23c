/*
 * Tests the translation layer. TTranslator::LoadLanguage chooses a catalog in a folder, either by
 * an explicit file name or by looking up a UI language code in LanguageCodes.csv. TranslateText
 * then looks keys up in the loaded catalog lines and returns the key itself when there is no
 * match. LanguageDir builds a throwaway Languages folder per case, so each case sees only the
 * files it adds. The remaining tests cover the language window's credits and flags, the restart
 * script, and the process-wide translator.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "companion/Translation.h"
#include "platform/Text.h"
#include "tests/platform/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// A language folder with the given files.
struct LanguageDir {
    // The folder lives inside a TempDir and goes away with the object. The constructor creates it
    // before any Add writes into it.
    TempDir dir;
    std::string Path() const { return dir / "Languages"; }
    LanguageDir() { ::mkdir(Path().c_str(), 0700); }
    void Add(const std::string& name, const std::string& content) const {
        WriteFile(Path() + "/" + name, content);
    }
};

// A catalog line is "{key}translation" and must begin at the very start of the line. The first
// line for a key wins, and CR, LF and CRLF endings are all stripped. An empty translation or an
// absent key gives back the key unchanged.
TEST(TranslateTextTest, CatalogLineRules) {
    LanguageDir folder;
    folder.Add("German.lang.txt",
               "\xEF\xBB\xBF; German\r\n"
               "{Yes}Ja\r\n"
               "{Yes}Jawohl\r\n"      // a later line for the same key is not used
               "{Send}\r\n"           // nothing after "}": the key
               "{Blank} \r"           // a blank is a translation
               "{OK}  O K  \n"        // kept verbatim
               " {Copy}Kopieren\r\n"  // not at the start of the line
               "{Select All}Alles auswählen\r\n"
               "{About %s}Über %s\r\n"
               "{Yes}{No}Ja oder nein\r\n");
    TTranslator translator;
    // An explicit file name is given, so the code 1033 takes no part in choosing the file.
    translator.LoadLanguage(folder.Path(), "German.lang.txt", 1033);
    ASSERT_TRUE(translator.LanguageCatalog);
    struct Case {
        const char* Key;
        const char* Expected;
    };
    // "Yes}{No" matches only the last line, because the lookup prefix becomes "{Yes}{No}"; the
    // earlier "{Yes}" lines do not start with it.
    const Case cases[] = {
        {"Yes", "Ja"},
        {"Send", "Send"},
        {"Blank", " "},
        {"OK", "  O K  "},
        {"Copy", "Copy"},
        {"Select All", "Alles auswählen"},
        {"select all", "select all"},  // keys are case-sensitive
        {"About %s", "Über %s"},
        {"Missing", "Missing"},
        {"", ""},
        {"Yes}{No", "Ja oder nein"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key);
        EXPECT_EQ(translator.TranslateText(c.Key), c.Expected);
    }
}

// Detection reads LanguageCodes.csv line by line. The first comma splits the code from the file
// name, both are trimmed of blanks and tabs, and a leading byte-order mark is skipped. "01031"
// does not match 1031. The first line whose code matches decides, even when its file is absent.
// File names match in any letter case, but CurrentLanguageFile carries the name as it is on disk.
TEST(LoadLanguageTest, DetectionThroughLanguageCodes) {
    struct Case {
        const char* Name;
        std::string Csv;
        uint16_t UiLanguage;
        std::string ExpectedName;  // empty: no catalog
    };
    const Case cases[] = {
        {"plain line", "1031,German.lang.txt\r\n", 1031, "German"},
        {"file name in another case", "1031,german.LANG.TXT\r\n", 1031, "German"},
        {"blanks and tabs around the fields", " 1031 \t, German.lang.txt \t\r\n", 1031, "German"},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "1031,German.lang.txt\n",
         1031, "German"},
        {"leading zero does not match", "01031,German.lang.txt\r\n", 1031, ""},
        {"no line for the language", "1036,French.lang.txt\r\n", 1031, ""},
        {"several ids, one file", "3079,German.lang.txt\r\n1031,German.lang.txt\r\n", 3079, "German"},
        {"first line for the id decides", "1031,Missing.lang.txt\r\n1031,German.lang.txt\r\n", 1031, ""},
        {"lines without comma are skipped", "LANGID and file\r\n1055,Turkish.lang.txt\r\n", 1055, "Turkish"},
        {"named file absent", "1031,Klingon.lang.txt\r\n", 1031, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LanguageDir folder;
        folder.Add("German.lang.txt", "{Yes}Ja\r\n");
        folder.Add("Turkish.lang.txt", "{Yes}Evet\r\n");
        folder.Add("LanguageCodes.csv", c.Csv);
        TTranslator translator;
        translator.LoadLanguage(folder.Path(), "", c.UiLanguage);
        EXPECT_EQ(translator.CurrentLanguageName, c.ExpectedName);
        // A failed detection leaves no file, no catalog, and an identity translation.
        if (c.ExpectedName.empty()) {
            EXPECT_EQ(translator.CurrentLanguageFile, "");
            EXPECT_FALSE(translator.LanguageCatalog);
            EXPECT_EQ(translator.TranslateText("Yes"), "Yes");
        } else {
            EXPECT_EQ(translator.CurrentLanguageFile, folder.Path() + "/" + c.ExpectedName + ".lang.txt");
            EXPECT_NE(translator.TranslateText("Yes"), "Yes");
        }
    }
}

// The listing holds regular files matching the pattern in any letter case, sorted, with
// directories skipped. "Xlang.txt" is listed although it lacks ".lang.txt".
TEST(LoadLanguageTest, FolderListingAndExplicitNames) {
    LanguageDir folder;
    folder.Add("German.lang.txt", "{Yes}Ja\r\n");
    folder.Add("Xlang.txt", "{Yes}X\r\n");          // matches the pattern, but has no ".lang.txt"
    folder.Add("French.LANG.TXT", "{Yes}Oui\r\n");  // the pattern ignores letter case
    folder.Add("notes.txt", "");
    ::mkdir((folder.Path() + "/Folder.lang.txt").c_str(), 0700);  // folders are skipped

    TTranslator translator;
    // A name made only of blanks counts as no name. Without LanguageCodes.csv there is nothing to
    // detect from.
    translator.LoadLanguage(folder.Path(), "  ", 1031);  // blank name, no CSV: nothing loaded
    EXPECT_EQ(translator.LanguageFiles,
              (std::vector<std::string>{"French.LANG.TXT", "German.lang.txt", "Xlang.txt"}));
    EXPECT_FALSE(translator.LanguageCatalog);

    translator.LoadLanguage(folder.Path(), "Xlang.txt", 1031);  // an explicit name skips detection
    // The language name is derived only from names ending in ".lang.txt", so Xlang.txt leaves it
    // empty while its catalog still loads.
    EXPECT_EQ(translator.CurrentLanguageName, "");
    EXPECT_EQ(translator.TranslateText("Yes"), "X");

    // Naming a file that does not exist drops the catalog loaded before; it does not keep
    // Xlang.txt's.
    translator.LoadLanguage(folder.Path(), "Nothing.lang.txt", 1031);
    EXPECT_FALSE(translator.LanguageCatalog);
    EXPECT_EQ(translator.TranslateText("Yes"), "Yes");

    // A missing folder empties the listing, yet the folder path is still recorded.
    translator.LoadLanguage(folder.dir / "missing", "German.lang.txt", 1031);
    EXPECT_TRUE(translator.LanguageFiles.empty());
    EXPECT_EQ(translator.LanguageFolder, folder.dir / "missing");
    EXPECT_EQ(translator.TranslateText("Yes"), "Yes");

    // LanguageItemText keeps the text before the first ".lang.txt", so "A.lang.txt.lang.txt" gives
    // "A". A name without ".lang.txt" gives "".
    EXPECT_EQ(LanguageItemText("German.lang.txt"), "German");
    EXPECT_EQ(LanguageItemText("Xlang.txt"), "");
    EXPECT_EQ(LanguageItemText("A.lang.txt.lang.txt"), "A");
}

// LanguageCredits returns the first translator line of the item's catalog, or a fixed credit for
// English. It returns the key itself when the catalog lacks that line, and "" for an empty value
// or an unreadable file. SplitCredits cuts at commas and trims each part, and empty input gives
// one empty line.
TEST(LanguageWindowTest, Credits) {
    LanguageDir folder;
    folder.Add("German.lang.txt",
               "{Yes}Ja\r\n{INFO:Translated By}Anna, Bernd ,  Carla\r\n{INFO:Translated By}X\r\n");
    folder.Add("Empty.lang.txt", "{INFO:Translated By}\r\n");
    folder.Add("None.lang.txt", "{Yes}Ja\r\n");
    struct Case {
        const char* Item;
        std::string Credits;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {"English", "Quendra", {"Quendra"}},
        {"German", "Anna, Bernd ,  Carla", {"Anna", "Bernd", "Carla"}},
        {"Empty", "", {""}},
        {"None", "INFO:Translated By", {"INFO:Translated By"}},
        {"Unreadable", "", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Item);
        const std::string credits = LanguageCredits(folder.Path(), c.Item);
        EXPECT_EQ(credits, c.Credits);
        EXPECT_EQ(SplitCredits(credits), c.Lines);
    }
}

// LanguageFlag maps exact item names to a flag name and index, with case-sensitive matching.
// Unknown names, including "german" and "", give "xx" at index 0.
TEST(LanguageWindowTest, Flags) {
    struct Case {
        const char* Item;
        const char* Name;
        int Index;
    };
    const Case cases[] = {{"English", "english", 1}, {"German", "de", 2}, {"Spanish", "es", 26},
                          {"Catalan", "ca", 37},     {"german", "xx", 0}, {"", "xx", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Item);
        EXPECT_STREQ(LanguageFlag(c.Item).Name, c.Name);
        EXPECT_EQ(LanguageFlag(c.Item).Index, c.Index);
    }
}

// The script waits one second, then execs the program path inside single quotes, so the shell
// neither expands nor splits it.
TEST(RestartScriptTest, Lines) {
    EXPECT_EQ(RestartScriptText("/opt/proxy/proxy-server"),
              "#!/bin/sh\n"
              "echo 'This file was created automatically to restart the program.'\n"
              "echo 'It is safe to delete this file.'\n"
              "sleep 1\n"
              "exec '/opt/proxy/proxy-server'\n");
}

// The folder and program names hold quotes, $, backticks, glob characters, a backslash and a
// newline. The marker file, showing zero arguments, proves the shell passed the path through
// without acting on any of them.
TEST(RestartScriptTest, StartsTheProgramWhateverItsPathHolds) {
    TempDir dir;
    // Every character the shell would otherwise act upon.
    const std::string folder = dir / "it's a \"dir\" $HOME `id` ;&|<>*?[x]~ \\ !#\n(new line)";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string program = folder + "/pro'gram $1";
    WriteFile(program, "#!/bin/sh\necho \"ran with $# arguments\" > \"$(dirname \"$0\")/marker\"\n");
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

    const std::string script = WriteRestartScript(folder, program, 0);
    EXPECT_EQ(script, folder + "/start.sh");
    // RunRestartScript returns the shell's pid, which is reaped here with waitpid to read its exit
    // status.
    const pid_t shell = RunRestartScript(folder);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::ReadFile(folder + "/marker"), "ran with 0 arguments\n");

    // Rewriting replaces the old script.
    WriteRestartScript(folder, "/other", 0);
    // The file holds exactly the text for the new path, so a rewrite replaces the old script
    // rather than appending to it.
    EXPECT_EQ(testsupport::ReadFile(script), RestartScriptText("/other", 0));
}

TEST(ProcessLanguageTest, WithoutLanguageFolderEveryTextIsEnglish) {
    // Beside the test program there is no "Languages" folder.
    LoadLanguage("");
    // The process-wide loader falls back to DefaultLanguageFolder, where nothing loads, so every
    // text passes through unchanged.
    EXPECT_EQ(LanguageFolder(), DefaultLanguageFolder());
    EXPECT_EQ(CurrentLanguageFile(), "");
    EXPECT_FALSE(LanguageCatalog());
    EXPECT_EQ(TranslateText("Restart Application?"), "Restart Application?");
}

}  // namespace
