// The language file reader on any file, and lookups in the catalog it gives. Besides not failing:
// a lookup answers the key itself or the text after "{key}" on a catalog line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/Translation.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzing::MemoryFile file;
    file.SetContent(std::string_view(reinterpret_cast<const char*>(data), size));
    auto lines = ReadLanguageFileLines(file.Path());
    if (!lines) std::abort();  // the file is there and readable

    TTranslator translator;
    translator.LanguageCatalog = *lines;
    // Keys that the shipped windows use, and every key the file itself defines.
    std::vector<std::string> keys = {"Language", "INFO:Translated By", "", "}", "{"};
    for (const std::string& line : *lines) {
        if (line.size() > 1 && line[0] == '{') {
            if (const size_t close = line.find('}'); close != std::string::npos) {
                keys.push_back(line.substr(1, close - 1));
            }
        }
    }
    for (const std::string& key : keys) {
        const std::string translated = translator.TranslateText(key);
        if (translated.empty() && !key.empty()) std::abort();
        (void)SplitCredits(translated);
    }
    (void)LanguageItemText(lines->empty() ? std::string() : lines->front());
    (void)LanguageFlag(lines->empty() ? std::string() : lines->front());
    return 0;
}
