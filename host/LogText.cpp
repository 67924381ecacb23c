#include "host/LogText.h"

#include <cstdio>

#include "runtime/Text.h"

namespace {
constexpr std::string_view kMask = "***";
}  // namespace

std::string MaskLogSecrets(std::string_view line) {
    // A header line carrying credentials: keep its name and scheme word, mask the rest.
    for (std::string_view name : {"Proxy-Authorization:", "Authorization:"}) {
        if (!StartsWithIgnoringCase(line, name)) continue;
        size_t at = line.find_first_not_of(" \t", name.size());
        if (at == std::string_view::npos) return std::string(line);
        const size_t schemeEnd = line.find_first_of(" \t", at);
        if (schemeEnd == std::string_view::npos) return std::string(line.substr(0, at)) + std::string(kMask);
        return std::string(line.substr(0, schemeEnd + 1)) + std::string(kMask);
    }

    // URLs: in the authority after each "://", a password between the user's ":" and the last "@".
    std::string masked;
    size_t copied = 0;
    for (size_t scheme = line.find("://"); scheme != std::string_view::npos;
         scheme = line.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        size_t end = line.find_first_of("/?# \t", start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view authority = line.substr(start, end - start);
        const size_t at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        const size_t colon = authority.substr(0, at).find(':');
        if (colon == std::string_view::npos) continue;
        masked.append(line.substr(copied, start + colon + 1 - copied));
        masked.append(kMask);
        copied = start + at;
    }
    masked.append(line.substr(copied));
    return masked;
}

std::string EscapeControlCharacters(std::string_view line) {
    std::string escaped;
    escaped.reserve(line.size());
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            escaped.append("\\\\");
        } else if (byte < 0x20 || byte == 0x7F) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            escaped.append(code);
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}
