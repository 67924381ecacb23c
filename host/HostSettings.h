#pragma once
// The host's own settings and where they come from. The host reads them through ISettingsSource so
// that it stays independent of the settings file's format; the program wires the source to its
// settings store.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/AccessList.h"
#include "host/ActivityLog.h"

class ISettingsSource {
  public:
    virtual ~ISettingsSource() = default;
    // The value of `key` in `section`, or nothing when it is not set.
    virtual std::optional<std::string> Read(std::string_view section, std::string_view key) const = 0;
};

inline constexpr const char* kLogSection = "Log";
inline constexpr const char* kMaxLinesKey = "MaxLines";
inline constexpr const char* kAccessSection = "Access";
inline constexpr const char* kAllowedClientsKey = "AllowedClients";
inline constexpr const char* kNetworkSection = "Network";
inline constexpr const char* kListenIPv6Key = "ListenIPv6";
inline constexpr const char* kTLSSection = "TLS";
inline constexpr const char* kKeyPassPhraseKey = "KeyPassPhrase";

struct THostSettings {
    static constexpr const char* kDefaultKeyPassPhrase = "mint_lemon_cactus";

    // Most records the activity log keeps.
    size_t MaxLines = TActivityLog::kDefaultMaxLines;
    // Clients each service serves.
    TClientAccessList AllowedClients = TClientAccessList::Default();
    // Each service also listens on every IPv6 address ("::", IPv6 clients only) beside 0.0.0.0.
    bool ListenIPv6 = false;
    // Pass phrase of an encrypted private key of the TLS handler. Never logged.
    std::string KeyPassPhrase = kDefaultKeyPassPhrase;
};

struct THostSettingsReading {
    THostSettings Settings;
    // One message per value that was set but unusable; its default is used instead.
    std::vector<std::string> Problems;
};

// A switch of the settings file: ON or OFF, also YES/NO, TRUE/FALSE and 1/0, without regard to case
// and blanks around it; nothing for any other text.
std::optional<bool> ParseSettingSwitch(std::string_view text);

// Reads "Log"/"MaxLines" (a whole number of at least 1), "Access"/"AllowedClients" (comma-separated
// networks in CIDR form), "Network"/"ListenIPv6" (ON or OFF; also yes/no, true/false, 1/0) and
// "TLS"/"KeyPassPhrase". Missing values take their defaults silently.
THostSettingsReading ReadHostSettings(const ISettingsSource& source);
