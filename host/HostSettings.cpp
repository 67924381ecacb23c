#include "host/HostSettings.h"

#include <charconv>

#include "runtime/Text.h"

std::optional<bool> ParseSettingSwitch(std::string_view text) {
    text = Trim(text);
    for (const char* on : {"ON", "YES", "TRUE", "1"})
        if (SameTextIgnoringCase(text, on)) return true;
    for (const char* off : {"OFF", "NO", "FALSE", "0"})
        if (SameTextIgnoringCase(text, off)) return false;
    return std::nullopt;
}

THostSettingsReading ReadHostSettings(const ISettingsSource& source) {
    THostSettingsReading reading;
    THostSettings& settings = reading.Settings;

    if (std::optional<std::string> text = source.Read(kLogSection, kMaxLinesKey)) {
        size_t value = 0;
        const char* last = text->data() + text->size();
        const auto [end, error] = std::from_chars(text->data(), last, value);
        if (text->empty() || error != std::errc() || end != last || value == 0) {
            reading.Problems.push_back("Setting " + std::string(kLogSection) + "/" + kMaxLinesKey + " \"" +
                                       *text + "\" is not a whole number of at least 1; using " +
                                       std::to_string(settings.MaxLines) + ".");
        } else {
            settings.MaxLines = value;
        }
    }

    if (std::optional<std::string> text = source.Read(kAccessSection, kAllowedClientsKey)) {
        try {
            settings.AllowedClients = TClientAccessList::Parse(*text);
        } catch (const EIdException& failure) {
            reading.Problems.push_back("Setting " + std::string(kAccessSection) + "/" + kAllowedClientsKey +
                                       ": " + failure.what() + "; using " +
                                       settings.AllowedClients.ToString() + ".");
        }
    }

    if (std::optional<std::string> text = source.Read(kNetworkSection, kListenIPv6Key)) {
        if (std::optional<bool> value = ParseSettingSwitch(*text)) {
            settings.ListenIPv6 = *value;
        } else {
            reading.Problems.push_back("Setting " + std::string(kNetworkSection) + "/" + kListenIPv6Key +
                                       " \"" + *text + "\" is neither ON nor OFF; using " +
                                       (settings.ListenIPv6 ? "ON" : "OFF") + ".");
        }
    }

    // Any text is a pass phrase, the empty one included.
    if (std::optional<std::string> text = source.Read(kTLSSection, kKeyPassPhraseKey))
        settings.KeyPassPhrase = *text;
    return reading;
}
