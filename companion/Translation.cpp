/*
 * Loads the UI language catalogues and looks up text in them. A process-wide TTranslator holds the
 * folder, the listed language files, the chosen language and its catalogue lines. LoadLanguage
 * rebuilds all of that, TranslateText reads it, and the free functions forward to it or expose it.
 * Catalogue lines have the form "{key}text". The rest supports the language list (item text,
 * credits, flags) and a shell script that restarts the program after a delay.
 */
#include "companion/Translation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/Files.h"
#include "platform/Locale.h"
#include "platform/Process.h"
#include "platform/RunTimeFiles.h"
#include "platform/Text.h"
#include "runtime/Text.h"

namespace {

constexpr const char* kLanguageFileSuffix = ".lang.txt";
constexpr const char* kLanguageCodesFile = "LanguageCodes.csv";
constexpr const char* kCreditsKey = "INFO:Translated By";
constexpr const char* kRestartScriptName = "start.sh";

// A function-local static built on first use. Every accessor below returns references into it,
// which stay valid but change with the next LoadLanguage.
TTranslator& ProcessTranslator() {
    static TTranslator translator;
    return translator;
}

// The text after "{" key "}" on the first line that starts with it; nullopt when no line does.
std::optional<std::string> FindCatalogEntry(const std::vector<std::string>& lines, const std::string& key) {
    const std::string prefix = "{" + key + "}";
    for (const std::string& line : lines) {
        // Only the first matching line counts, and its text may be empty; callers decide what
        // empty means.
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Names of the non-directory entries of `folder` ending with "lang.txt" (letter case ignored).
std::vector<std::string> ListLanguageFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The test ignores case and omits the leading dot of kLanguageFileSuffix. "." and ".."
        // never match, and directories with such names are dropped by the next test.
        if (!EndsWithIgnoringCase(name, "lang.txt")) continue;
        if (platform::DirectoryExists(folder + "/" + name)) continue;
        names.push_back(name);
    }
    // The directory's own order differs between file systems; sorted, the choice is stable.
    std::sort(names.begin(), names.end());
    return names;
}

// The file name that LanguageCodes.csv gives for `uiLanguage`; empty when none.
std::string LanguageFileFromCodes(const std::string& csvPath, uint16_t uiLanguage) {
    const std::optional<std::string> content = platform::ReadWholeFile(csvPath);
    if (!content) return {};
    const std::string wanted = std::to_string(uiLanguage);
    for (const std::string& line : platform::SplitLines(platform::SkipUtf8Bom(*content))) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        // Each line is "code,file". With uiLanguage 7, the line "7 , Foo.lang.txt" yields
        // "Foo.lang.txt". The first matching line wins, and lines without a comma are skipped.
        if (platform::Trim(std::string_view(line).substr(0, comma)) == wanted) {
            return platform::Trim(std::string_view(line).substr(comma + 1));
        }
    }
    return {};
}

// Single-quoted for the shell: every character literal, a "'" written as '\''.
std::string ShellQuote(const std::string& text) {
    // it's becomes 'it'\''s', which the shell reads back as it's.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

void TTranslator::LoadLanguage(const std::string& languageFolder, const std::string& name,
                               uint16_t uiLanguage) {
    // Everything is cleared first, so any early return leaves no language loaded and TranslateText
    // answering keys unchanged.
    LanguageFolder = languageFolder;
    LanguageFiles.clear();
    CurrentLanguageName.clear();
    CurrentLanguageFile.clear();
    LanguageCatalog.reset();
    if (!platform::DirectoryExists(LanguageFolder)) return;

    LanguageFiles = ListLanguageFiles(LanguageFolder);

    std::string fileName = name;
    const std::string codes = LanguageFolder + "/" + kLanguageCodesFile;
    // Only a blank name consults LanguageCodes.csv. The file named there is matched against the
    // listing ignoring case, and the listed spelling is used. A non-blank name is taken as given,
    // untrimmed.
    if (platform::Trim(name).empty() && platform::FileExists(codes)) {
        const std::string wanted = LanguageFileFromCodes(codes, uiLanguage);
        if (!wanted.empty()) {
            for (const std::string& file : LanguageFiles) {
                if (SameTextIgnoringCase(file, wanted)) {
                    fileName = file;
                    break;
                }
            }
        }
    }

    const std::string path = LanguageFolder + "/" + fileName;
    if (fileName.empty() || !platform::FileExists(path)) return;
    std::optional<std::vector<std::string>> lines = ReadLanguageFileLines(path);
    if (!lines) return;

    // The first ".lang.txt" splits off the name, so "German.lang.txt" gives "German". A file that
    // passed only the looser listing rule gets an empty name but still loads.
    const size_t suffix = fileName.find(kLanguageFileSuffix);
    CurrentLanguageName = suffix == std::string::npos ? std::string() : fileName.substr(0, suffix);
    CurrentLanguageFile = path;
    LanguageCatalog = std::move(lines);
}

std::string TTranslator::TranslateText(const std::string& key) const {
    if (CurrentLanguageFile.empty() || !LanguageCatalog) return key;
    const std::optional<std::string> entry = FindCatalogEntry(*LanguageCatalog, key);
    // A missing or empty entry falls back to the key itself, so untranslated text still shows.
    return entry && !entry->empty() ? *entry : key;
}

const TTranslator& Translator() {
    return ProcessTranslator();
}
const std::string& LanguageFolder() {
    return ProcessTranslator().LanguageFolder;
}
const std::vector<std::string>& LanguageFiles() {
    return ProcessTranslator().LanguageFiles;
}
const std::string& CurrentLanguageName() {
    return ProcessTranslator().CurrentLanguageName;
}
const std::string& CurrentLanguageFile() {
    return ProcessTranslator().CurrentLanguageFile;
}
const std::optional<std::vector<std::string>>& LanguageCatalog() {
    return ProcessTranslator().LanguageCatalog;
}

std::string DefaultLanguageFolder() {
    return platform::RunTimeFilePath("Languages");
}

void LoadLanguage(const std::string& name) {
    // Uses the Languages run-time folder and the user's UI language for the LanguageCodes.csv
    // lookup.
    ProcessTranslator().LoadLanguage(DefaultLanguageFolder(), name, platform::UserUILanguage());
}

std::string TranslateText(const std::string& key) {
    return ProcessTranslator().TranslateText(key);
}

std::optional<std::vector<std::string>> ReadLanguageFileLines(const std::string& path) {
    const std::optional<std::string> content = platform::ReadWholeFile(path);
    if (!content) return std::nullopt;
    // A leading UTF-8 BOM is dropped so the first line can match a key; the result is null when
    // the file cannot be read.
    return platform::SplitLines(platform::SkipUtf8Bom(*content));
}

std::string LanguageItemText(const std::string& fileName) {
    const size_t suffix = fileName.find(kLanguageFileSuffix);
    return suffix == std::string::npos ? std::string() : fileName.substr(0, suffix);
}

std::string LanguageCredits(const std::string& languageFolder, const std::string& itemText) {
    // English has no file to read and answers a fixed credit.
    if (itemText == "English") return "Quendra";
    const std::optional<std::vector<std::string>> lines =
        ReadLanguageFileLines(languageFolder + "/" + itemText + kLanguageFileSuffix);
    if (!lines) return {};
    // A readable file without the credits entry answers the key text itself; an unreadable one
    // answers empty.
    return FindCatalogEntry(*lines, kCreditsKey).value_or(kCreditsKey);
}

std::vector<std::string> SplitCredits(const std::string& credits) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = credits.find(',', start);
        // When no comma is left, comma - start is huge and substr stops at the end, so at least
        // one piece is always returned. "A, B,,C" gives A, B, an empty piece and C.
        pieces.push_back(platform::Trim(std::string_view(credits).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}

TLanguageFlag LanguageFlag(const std::string& itemText) {
    static constexpr struct {
        const char* Text;
        TLanguageFlag Flag;
    } kFlags[] = {
        {"English", {"english", 1}},
        {"German", {"de", 2}},
        {"French", {"fr", 3}},
        {"Turkish", {"tr", 4}},
        {"Albanian", {"al", 5}},
        {"Arabic", {"sa", 6}},
        {"Bulgarian", {"bg", 7}},
        {"ChineseSimplified", {"cn", 8}},
        {"ChineseTraditional", {"tw", 9}},
        {"Czech", {"cz", 10}},
        {"Dutch", {"nl", 11}},
        {"Finnish", {"fi", 12}},
        {"Greek", {"gr", 13}},
        {"Hebrew", {"il", 14}},
        {"Hungarian", {"hu", 15}},
        {"Italian", {"it", 16}},
        {"Japanese", {"jp", 17}},
        {"Korean", {"kr", 18}},
        {"Persian", {"ir", 19}},
        {"Polish", {"pl", 20}},
        {"PortugueseBrazil", {"br", 21}},
        {"PortuguesePortugal", {"pt", 22}},
        {"Romanian", {"ro", 23}},
        {"Russian", {"ru", 24}},
        {"Slovenian", {"si", 25}},
        {"Spanish", {"es", 26}},
        {"Swedish", {"se", 27}},
        {"Ukrainian", {"ua", 28}},
        {"Vietnamese", {"vi", 29}},
        {"Slovak", {"sk", 30}},
        {"Abkhazian", {"ab", 35}},
        {"Norwegian", {"no", 36}},
        {"Catalan", {"ca", 37}},
    };
    // Matches the item text exactly, with case; anything else gets {"xx", 0}.
    for (const auto& entry : kFlags) {
        if (itemText == entry.Text) return entry.Flag;
    }
    return {"xx", 0};
}

std::string RestartScriptText(const std::string& executablePath, int delaySeconds) {
    // sleep waits delaySeconds, then exec replaces the shell with the quoted program path, so no
    // shell process remains.
    return "#!/bin/sh\n"
           "echo 'This file was created automatically to restart the program.'\n"
           "echo 'It is safe to delete this file.'\n"
           "sleep " +
           std::to_string(delaySeconds) + "\nexec " + ShellQuote(executablePath) + "\n";
}

std::string WriteRestartScript(const std::string& dataFolder, const std::string& executablePath,
                               int delaySeconds) {
    const std::string path = platform::IncludeTrailingPathDelimiter(dataFolder) + kRestartScriptName;
    // Every call writes the same file name under dataFolder, the one RunRestartScript starts.
    platform::WriteFileAtomically(path, RestartScriptText(executablePath, delaySeconds));
    return path;
}

pid_t RunRestartScript(const std::string& dataFolder) {
    const std::string folder = platform::IncludeTrailingPathDelimiter(dataFolder);
    // Runs through /bin/sh, so the script needs no execute permission. The folder gets a trailing
    // delimiter the same way as in WriteRestartScript, so both name the same file.
    return platform::StartProcess("/bin/sh", {folder + kRestartScriptName},
                                  {.WorkingFolder = folder, .NewSession = true});
}
