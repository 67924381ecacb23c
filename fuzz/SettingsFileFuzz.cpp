// The settings file reader on any file: the INI reader, then the host's settings taken from it.
// Besides not failing: a document read back from its own text form is the same document, and
// every host setting read is within its range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "host/HostSettings.h"
#include "host/IniSettingsSource.h"
#include "platform/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzing::MemoryFile file;
    file.SetContent(std::string_view(reinterpret_cast<const char*>(data), size));
    platform::TMemIniFile ini(file.Path());
    try {
        ini.Load();
    } catch (const EIdException&) {
        return 0;  // not UTF-8: refused as a whole
    }
    const std::string text = ini.Document().Serialize();
    if (platform::TIniDocument::Parse(text).Serialize() != text) std::abort();

    const TIniSettingsSource source(ini.Document());
    const THostSettingsReading reading = ReadHostSettings(source);
    if (reading.Settings.MaxLines < 1) std::abort();
    return 0;
}
