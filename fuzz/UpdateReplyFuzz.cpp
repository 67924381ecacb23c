// The update check's reading of a service reply: lines, validity, the tagged values, the version
// number and the scrambled address it stores. Besides not failing: an address survives its
// scrambled form (as text: ill-formed UTF-8 comes back as U+FFFD).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "companion/UpdateCheck.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = platform::SplitLines(reply);
    if (IsValidUpdateReply(lines, reply)) {
        std::string version = ExtractTagValue(lines[0], "version");
        const std::string url = ExtractTagValue(lines[1], "url");
        if (UnscrambleText(ScrambleText(url)) != platform::SanitizeUtf8(url)) std::abort();
        std::erase(version, '.');
        int number = 0;
        (void)platform::TryParseInt(version, number);
    }
    for (const std::string& line : lines) {
        (void)ExtractTagValue(line, "result");
        (void)UnscrambleText(line);
    }
    return 0;
}
