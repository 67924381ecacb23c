#pragma once
// proxyd's options: the command line, the settings file that --settings names, and the check of
// such a file (--check-config). The command line wins over the file for every value it sets.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/AccessList.h"
#include "host/HostSettings.h"

namespace proxyd {

inline constexpr int kExitUsage = 2;
inline constexpr int kExitStartFailed = 1;

extern const char* const kUsage;

// Sections and keys of the daemon's own settings (the host's are in host/HostSettings.h).
inline constexpr const char* kHttpSection = "HTTP";
inline constexpr const char* kSocksSection = "SOCKS";
inline constexpr const char* kEnabledKey = "Enabled";
inline constexpr const char* kPortKey = "Port";
inline constexpr const char* kSocks4Key = "SOCKS4";
inline constexpr const char* kSocks5Key = "SOCKS5";

struct Options {
    std::string httpPort = "8080";
    std::string socksPort = "1080";
    bool http = true;
    bool socks = true;
    bool socks4 = true;
    bool socks5 = true;
    // --ipv6: also listen on :: (the settings file's [Network] ListenIPv6 can switch it on too).
    bool ipv6 = false;
    std::optional<TClientAccessList> allow;
    std::optional<std::string> settingsFile;
    // --check-config FILE: check the file and exit instead of running.
    std::optional<std::string> checkConfigFile;
    // --users FILE (name:hash lines) and --user NAME:PASSWORD: logins both services then require.
    std::vector<std::string> usersFiles;
    std::vector<std::pair<std::string, std::string>> users;  // name, password
    // The long names ("--http-port") given on the command line; a settings file leaves their
    // values alone.
    std::set<std::string> given;
};

class UsageError {
  public:
    explicit UsageError(std::string message) : message(std::move(message)) {}
    std::string message;
};

// The port number in canonical form; raises UsageError naming `option`.
std::string CheckedPort(std::string_view option, std::string_view text);

// Returns nothing when the program is done (help or version shown). Raises UsageError. Whether
// anything is left to run is checked by CheckRunnable, once the settings file has been applied.
std::optional<Options> ParseOptions(int argc, char** argv);

// Raises UsageError when both services are switched off.
void CheckRunnable(const Options& options);

// Ports and switches of a settings file: [HTTP] Port and Enabled, [SOCKS] Port, Enabled, SOCKS4 and
// SOCKS5. Switches read "ON"/"OFF" (also yes/no, true/false, 1/0; case does not matter). Values the
// command line set stay; an unusable value keeps what was there and adds a message to `problems`.
void ApplyServiceSettings(const ISettingsSource& source, Options& options,
                          std::vector<std::string>& problems);

// Reads one line (the password) from standard input, without echo on a terminal, and prints the
// users-file line "NAME:HASH" for `name` (proxyd --hash-password NAME). Raises UsageError for a name
// that cannot log in.
void HashPasswordLine(const std::string& name);

// Everything --settings yields: the host settings, and the ports and switches applied to
// `options`; --allow overrides the file's access list, and --users and --user add logins. Raises EIdException
// when the file cannot be read or is not UTF-8.
struct SettingsReading {
    THostSettings host;
    std::vector<std::string> problems;
};
SettingsReading ReadSettingsFile(Options& options);

// What SIGHUP re-reads from the settings file while the services run: the allowed clients and the
// logins ([Logins] UsersFile, with --users and --user added as at the start; --allow still wins).
// `problems` holds the file's unusable values, and a note for each value that changed but takes a
// restart (ports, switches). Raises EIdException when the file or a users file named on the
// command line cannot be read, or the file is not UTF-8; nothing changes then.
struct ReloadReading {
    TClientAccessList allowedClients;
    TLogins logins;
    std::vector<std::string> problems;
};
ReloadReading ReadReload(const Options& options);

// The first problem of a settings file, as "LINE: reason" (line 0 for the file as a whole), or
// nothing when the file is sound: text that is not UTF-8, lines that are neither a section, a
// "key=value" nor a ";" comment, unknown sections and keys, keys set twice, and values the
// program would not use.
std::optional<std::string> CheckSettingsText(std::string_view text);

// proxyd --check-config FILE: prints "FILE: OK" and returns 0, or prints "FILE:LINE: reason" on
// standard error and returns 1.
int CheckConfig(const std::string& path);

}  // namespace proxyd
