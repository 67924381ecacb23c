/*
 * Turns settings texts from an ISettingsSource into THostSettings, starting from the struct's
 * defaults and replacing a value only when its text is usable. A value that is set but unusable
 * keeps its current default and adds one message to Problems naming what is used instead; unset
 * values stay silent. Counts go through ReadCount, while the switch, the client list, the pass
 * phrase and the users file each have their own rule.
 */
#include "host/HostSettings.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "runtime/Text.h"

namespace {

// A whole number of at least `minimum`, or nothing (a problem noted) when the text is not one.
std::optional<size_t> ReadCount(const std::string& section, const std::string& key, const std::string& text,
                                size_t minimum, size_t fallback, std::vector<std::string>& problems) {
    // from_chars takes no blanks, sign or trailing text, so " 5", "-1" and "5s" are refused. A
    // number too large for size_t fails as out of range. fallback only feeds the message.
    size_t value = 0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || error != std::errc() || end != last || value < minimum) {
        problems.push_back("Setting " + section + "/" + key + " \"" + text +
                           "\" is not a whole number of at least " + std::to_string(minimum) + "; using " +
                           std::to_string(fallback) + ".");
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<bool> ParseSettingSwitch(std::string_view text) {
    // Trimming first makes " on " count as true.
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
    // Reads one count into target, whatever its integer type. target's current value is the one
    // quoted in the message and the one kept on refusal.
    const auto count = [&](const char* section, const char* key, size_t minimum, auto& target) {
        if (std::optional<std::string> text = source.Read(section, key)) {
            if (auto value =
                    ReadCount(section, key, *text, minimum, static_cast<size_t>(target), reading.Problems))
                target = static_cast<std::remove_reference_t<decltype(target)>>(*value);
        }
    };

    count(kLogSection, kMaxLinesKey, 1, settings.MaxLines);
    count(kLogSection, kMaxBytesKey, 1, settings.MaxLogBytes);
    // Connection limits allow 0, meaning no limit; the log caps need at least 1.
    count(kLimitsSection, kMaxHttpConnectionsKey, 0, settings.MaxHttpConnections);
    count(kLimitsSection, kMaxSocksConnectionsKey, 0, settings.MaxSocksConnections);
    if (std::optional<std::string> text = source.Read(kLimitsSection, kHandshakeTimeoutKey)) {
        // At most a day, so the time in ms fits the servers' int.
        if (auto value = ReadCount(kLimitsSection, kHandshakeTimeoutKey, *text, 0,
                                   static_cast<size_t>(settings.HandshakeTimeout), reading.Problems)) {
            // 86400 s is 86,400,000 ms, which fits a 32-bit int.
            if (*value <= 86400) {
                settings.HandshakeTimeout = static_cast<int>(*value);
            } else {
                reading.Problems.push_back("Setting " + std::string(kLimitsSection) + "/" +
                                           kHandshakeTimeoutKey + " is more than 86400 seconds; using " +
                                           std::to_string(settings.HandshakeTimeout) + ".");
            }
        }
    }

    if (std::optional<std::string> text = source.Read(kAccessSection, kAllowedClientsKey)) {
        try {
            // On a malformed or empty list the default list stays, and the message quotes it in
            // canonical form.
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

    if (std::optional<std::string> path = source.Read(kLoginsSection, kUsersFileKey)) {
        // If the file cannot be opened, the ifstream is left failed and the check below reports
        // it. Binary mode passes the bytes to AddUsersFile unchanged.
        std::ifstream file(*path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        try {
            if (!file) throw EIdException("cannot read " + *path);
            settings.Logins.AddUsersFile(text.str());
        } catch (const EIdException& failure) {
            // An empty TLogins drops any user the failed read may have added. Enabling it means
            // every login is refused instead of logins being switched off.
            settings.Logins = TLogins();
            settings.Logins.Enable();
            reading.Problems.push_back("Setting " + std::string(kLoginsSection) + "/" + kUsersFileKey + ": " +
                                       failure.what() + "; nobody can log in.");
        }
    }
    return reading;
}
