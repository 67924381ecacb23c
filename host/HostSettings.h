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
#include "host/Logins.h"

class ISettingsSource {
  public:
    virtual ~ISettingsSource() = default;
    // The value of `key` in `section`, or nothing when it is not set.
    virtual std::optional<std::string> Read(std::string_view section, std::string_view key) const = 0;
};

inline constexpr const char* kLogSection = "Log";
inline constexpr const char* kMaxLinesKey = "MaxLines";
inline constexpr const char* kMaxBytesKey = "MaxBytes";
inline constexpr const char* kLimitsSection = "Limits";
inline constexpr const char* kHandshakeTimeoutKey = "HandshakeTimeout";
inline constexpr const char* kMaxHttpConnectionsKey = "MaxHttpConnections";
inline constexpr const char* kMaxSocksConnectionsKey = "MaxSocksConnections";
inline constexpr const char* kLoginsSection = "Logins";
inline constexpr const char* kUsersFileKey = "UsersFile";
inline constexpr const char* kAccessSection = "Access";
inline constexpr const char* kAllowedClientsKey = "AllowedClients";
inline constexpr const char* kNetworkSection = "Network";
inline constexpr const char* kListenIPv6Key = "ListenIPv6";
inline constexpr const char* kTLSSection = "TLS";
inline constexpr const char* kKeyPassPhraseKey = "KeyPassPhrase";

struct THostSettings {
    static constexpr const char* kDefaultKeyPassPhrase = "mint_lemon_cactus";

    static constexpr int kDefaultHandshakeTimeout = 60;

    // Most records the activity log keeps, and about the most bytes they may take.
    size_t MaxLines = TActivityLog::kDefaultMaxLines;
    size_t MaxLogBytes = TActivityLog::kDefaultMaxBytes;
    // Seconds an HTTP client has for its request head and a SOCKS client for its handshake; 0: no
    // limit. Established tunnels and relays are never timed.
    int HandshakeTimeout = kDefaultHandshakeTimeout;
    // Most clients each service serves at once; 0: no limit. Clients past it are refused (logged).
    size_t MaxHttpConnections = 0;
    size_t MaxSocksConnections = 0;
    // Logins both services require; off (none enabled) by default.
    TLogins Logins;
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

// Reads "Log"/"MaxLines" (a whole number of at least 1), "Log"/"MaxBytes" (bytes, at least 1),
// "Access"/"AllowedClients" (comma-separated networks in CIDR form), "Network"/"ListenIPv6" (ON or
// OFF; also yes/no, true/false, 1/0), "TLS"/"KeyPassPhrase", "Limits"/"HandshakeTimeout" (seconds,
// 0 for none), "Limits"/"MaxHttpConnections" and "Limits"/"MaxSocksConnections" (0 for none) and
// "Logins"/"UsersFile" (a file of name:hash lines). Missing values take their defaults silently. A
// users file that cannot be read or holds a bad line is reported and leaves logins on with nobody
// able to log in: a broken login list must not open the proxy to everyone.
THostSettingsReading ReadHostSettings(const ISettingsSource& source);
