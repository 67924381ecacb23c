#pragma once
// Translation of the companion windows' texts from language files.
//
// The language files live in the folder "Languages" beside the executable. A language file
// ("German.lang.txt") is UTF-8 text; each line "{" English text "}" translation maps one English
// text (the key) to its translation; other lines are ignored. "LanguageCodes.csv" in the same
// folder maps a user-interface LANGID to a language file: "1031,German.lang.txt".
//
// The language is chosen once at start-up (LoadLanguage); afterwards the catalog is only read, so
// lookups need no lock.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One language state. The program uses the process-wide one below; tests make their own.
class TTranslator {
  public:
    // Full path of the language folder (no trailing "/").
    std::string LanguageFolder;
    // Names of the files in the folder whose names end with "lang.txt" (letter case ignored),
    // sorted; directories are skipped. Empty when the folder is missing.
    std::vector<std::string> LanguageFiles;
    // The loaded file's name up to its first ".lang.txt"; empty when none is loaded.
    std::string CurrentLanguageName;
    // Full path of the loaded file; empty when none is loaded.
    std::string CurrentLanguageFile;
    // The loaded file's lines; absent when none is loaded.
    std::optional<std::vector<std::string>> LanguageCatalog;

    // Lists `languageFolder` and loads a language file: `name` when it is not blank, else the
    // file that "LanguageCodes.csv" names for `uiLanguage` (its name matched without regard to
    // case against LanguageFiles). Leaves no catalog when the folder, the CSV line or the file is
    // missing or the file cannot be read. Never raises for missing or unreadable files.
    void LoadLanguage(const std::string& languageFolder, const std::string& name, uint16_t uiLanguage);

    // The translation of `key`: the text after "{" key "}" on the first catalog line that starts
    // with it, when that text is not empty; else `key` itself.
    std::string TranslateText(const std::string& key) const;
};

// The process-wide state, and the operations the windows use.
const TTranslator& Translator();
const std::string& LanguageFolder();
const std::vector<std::string>& LanguageFiles();
const std::string& CurrentLanguageName();
const std::string& CurrentLanguageFile();
const std::optional<std::vector<std::string>>& LanguageCatalog();

// The folder "Languages" of the running executable: beside it, else the installed one
// (platform::RunTimeFilePath).
std::string DefaultLanguageFolder();
// Loads the process-wide language from DefaultLanguageFolder() for the user's UI language
// (derived from the POSIX locale). Called once, on the UI thread, before any window that
// translates exists.
void LoadLanguage(const std::string& name);
// Looks `key` up in the process-wide catalog.
std::string TranslateText(const std::string& key);

// Helpers of the Language window.

// The lines of a language file (UTF-8, byte-order mark skipped); nullopt when unreadable.
std::optional<std::vector<std::string>> ReadLanguageFileLines(const std::string& path);

// The combo box text of a language file: its name up to the first ".lang.txt" (empty when it has
// none, as for "xlang.txt").
std::string LanguageItemText(const std::string& fileName);

// The translators of the language shown as `itemText`: "Quendra" for "English"; else the value
// of "INFO:Translated By" in `languageFolder`/`itemText`.lang.txt: the text after the key on the
// first line with it (empty when nothing follows), the key text itself when no line has it, and
// empty when the file cannot be read.
std::string LanguageCredits(const std::string& languageFolder, const std::string& itemText);
// The credits box lines: the credits split at every ",", each piece trimmed.
std::vector<std::string> SplitCredits(const std::string& credits);

// The flag picture of a language item: its name in the image collection and its index.
struct TLanguageFlag {
    const char* Name;
    int Index;
};
TLanguageFlag LanguageFlag(const std::string& itemText);

// The restart script ("start.sh", a POSIX shell script): says what it is, waits `delaySeconds`
// for the running instance to end, then starts `executablePath`, quoted so that no character in
// it means anything to the shell.
std::string RestartScriptText(const std::string& executablePath, int delaySeconds = 1);
// Writes the restart script into `dataFolder` (replacing an old one) and answers its path.
// Raises platform::EFCreateError.
std::string WriteRestartScript(const std::string& dataFolder, const std::string& executablePath,
                               int delaySeconds = 1);
// Runs the script with /bin/sh in `dataFolder`, detached from this process's session, and
// answers its process id. Raises platform::EProcessStartError.
pid_t RunRestartScript(const std::string& dataFolder);
