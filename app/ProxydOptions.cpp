/*
 * Turns proxyd's command line into Options, folds a settings file into them, re-reads that file
 * for SIGHUP, and checks a settings file for --check-config. ParseOptions fills Options and
 * records in `given` each option name it handled. ReadSettingsFile then reads the file's host
 * settings and lets ApplyServiceSettings set ports and switches only where `given` lacks the
 * matching option, before --allow, --ipv6, --users and --user are laid over the result. ReadReload
 * repeats that reading on a copy to spot restart-only changes, and CheckSettingsText feeds each
 * value through the same readers so the check agrees with the running program.
 */
#include "app/ProxydOptions.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "companion/VersionInfo.h"
#include "host/IniSettingsSource.h"
#include "host/Logins.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/RunTimeFiles.h"
#include "platform/Text.h"
#include "runtime/Text.h"

namespace proxyd {

// Printed unchanged by --help; the option names it lists are the ones ParseOptions compares
// against.
const char* const kUsage =
    "Usage: proxyd [OPTION]...\n"
    "Run the HTTP proxy and the SOCKS proxy on every local IPv4 address (with --ipv6 also on every\n"
    "IPv6 address), logging to standard output.\n"
    "\n"
    "  --http-port N   port of the HTTP proxy (default 8080; 0 lets the system choose)\n"
    "  --socks-port N  port of the SOCKS proxy (default 1080; 0 lets the system choose)\n"
    "  --no-http       do not run the HTTP proxy\n"
    "  --no-socks      do not run the SOCKS proxy\n"
    "  --no-socks4     refuse SOCKS4 and SOCKS4a clients\n"
    "  --no-socks5     refuse SOCKS5 clients\n"
    "  --ipv6          also listen on :: (IPv6 clients) on the same ports\n"
    "  --allow LIST    comma-separated networks in CIDR form whose clients are served\n"
    "                  (default: loopback, private and link-local networks of both\n"
    "                  families; 0.0.0.0/0,::/0 serves everyone); overrides the\n"
    "                  settings file\n"
    "  --settings FILE read the settings from FILE (the settings.ini format): [HTTP] Port\n"
    "                  and Enabled, [SOCKS] Port, Enabled, SOCKS4 and SOCKS5, [Log] MaxLines\n"
    "                  and MaxBytes, [Access] AllowedClients, [Network] ListenIPv6, [TLS]\n"
    "                  KeyPassPhrase, [Limits] HandshakeTimeout (seconds),\n"
    "                  MaxHttpConnections and MaxSocksConnections, and [Logins] UsersFile;\n"
    "                  options on the command line win; unusable values keep their\n"
    "                  defaults and are reported on standard error\n"
    "  --users FILE    require logins on both services; FILE holds name:hash lines\n"
    "  --user NAME:PASSWORD\n"
    "                  require logins and add this one (repeatable); the password\n"
    "                  shows in the process list, so prefer --users\n"
    "  --hash-password NAME\n"
    "                  read a password from standard input, print the name:hash\n"
    "                  line for a users file and exit\n"
    "  --check-config FILE\n"
    "                  check the settings file FILE and exit: status 0 when it is sound,\n"
    "                  else 1 with the line and reason of the first problem\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "SIGINT or SIGTERM closes every client connection and stops both services. SIGHUP re-reads\n"
    "[Access] AllowedClients and the logins from the settings file for clients that connect\n"
    "afterwards; other changes to the file take a restart.\n";

// Returns the port in canonical form, so "0080" becomes "80"; the string is later compared in
// ReadReload and handed to the host as text.
std::string CheckedPort(std::string_view option, std::string_view text) {
    unsigned value = 0;
    const char* last = text.data() + text.size();
    // from_chars takes no sign or blank, so "-1" and " 80" fail here, and "99999999999" fails as
    // out of range.
    const auto [end, error] = std::from_chars(text.data(), last, value);
    // The parse must use up the whole text: "80x" stops at 'x' and is refused, as is "70000",
    // which parses but exceeds 65535.
    if (text.empty() || error != std::errc() || end != last || value > 65535)
        throw UsageError("invalid port '" + std::string(text) + "' for " + std::string(option));
    return std::to_string(value);
}

namespace {

void PrintVersion() {
    // The version block embedded in this executable is the one source of the version.
    std::string version = PROXYD_VERSION;
    // When the embedded identity cannot be read, the exception is swallowed and the compiled-in
    // PROXYD_VERSION is printed instead.
    try {
        const TApplicationIdentity identity = ReadApplicationIdentity("/proc/self/exe");
        version = identity.VersionText + " (" + identity.DisplayName() + ")";
    } catch (const std::exception&) {
    }
    std::printf("proxyd %s\n", version.c_str());
    // The license line appears only when license.txt exists among the run-time files.
    if (const std::string license = platform::RunTimeFilePath("license.txt"); platform::FileExists(license))
        std::printf("License: MIT, see %s\n", license.c_str());
}

}  // namespace

// Both "--name value" and "--name=value" are accepted. --help, --version and --hash-password
// return at once, so arguments after them are never looked at; a later repeat of a valued option
// overwrites the earlier one.
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        // Only arguments starting with "--" are split at the first '=': "--http-port=8081" gives
        // the name "--http-port" and the value "8081", while "--http-port=" gives an empty value
        // that CheckedPort refuses.
        if (const size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            inlineValue = arg.substr(equals + 1);
        }
        // With no inline value this takes the next argument and advances i past it, so "--settings
        // --ipv6" uses "--ipv6" as the file name.
        const auto value = [&]() -> std::string_view {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= argc) throw UsageError("option '" + std::string(name) + "' needs a value");
            return argv[++i];
        };
        // Switches take no value; "--ipv6=yes" is refused instead of being read as a setting.
        const auto flag = [&](bool& target, bool setting) {
            if (inlineValue) throw UsageError("option '" + std::string(name) + "' takes no value");
            target = setting;
        };
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            return std::nullopt;
        } else if (name == "--version") {
            PrintVersion();
            return std::nullopt;
        } else if (name == "--http-port") {
            options.httpPort = CheckedPort(name, value());
        } else if (name == "--socks-port") {
            options.socksPort = CheckedPort(name, value());
        } else if (name == "--no-http") {
            flag(options.http, false);
        } else if (name == "--no-socks") {
            flag(options.socks, false);
        } else if (name == "--no-socks4") {
            flag(options.socks4, false);
        } else if (name == "--no-socks5") {
            flag(options.socks5, false);
        } else if (name == "--ipv6") {
            flag(options.ipv6, true);
        } else if (name == "--settings") {
            options.settingsFile = std::string(value());
        } else if (name == "--hash-password") {
            HashPasswordLine(std::string(value()));
            return std::nullopt;
        } else if (name == "--users") {
            // Repeatable: each file is read in ReadSettingsFile, in command-line order.
            options.usersFiles.emplace_back(value());
        } else if (name == "--user") {
            const std::string_view login = value();
            // Split at the first colon, so the password may itself contain colons: "ann:a:b" gives
            // the name "ann" and the password "a:b".
            const size_t colon = login.find(':');
            if (colon == std::string_view::npos) throw UsageError("option '--user' needs NAME:PASSWORD");
            options.users.emplace_back(std::string(login.substr(0, colon)),
                                       std::string(login.substr(colon + 1)));
        } else if (name == "--check-config") {
            options.checkConfigFile = std::string(value());
        } else if (name == "--allow") {
            try {
                // Access-list parse failures become UsageError, so main reports them with the
                // usage hint and exit status 2.
                options.allow = TClientAccessList::Parse(value());
            } catch (const EIdException& failure) {
                throw UsageError(failure.what());
            }
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
        // Reached only after the option was handled; the "--no-..." names and the split name of
        // "--name=value" are what ApplyServiceSettings looks up.
        options.given.insert(std::string(name));
    }
    return options;
}

void HashPasswordLine(const std::string& name) {
    termios saved{};
    // Echo is switched off only when standard input is a terminal whose attributes could be read;
    // piped input is read as it comes.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // The prompt goes to standard error so that standard output carries only the name:hash
        // line.
        std::fputs("Password: ", stderr);
    }
    std::string password;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) password.push_back(static_cast<char>(c));
    // A trailing carriage return is dropped, so a password piped with CRLF endings hashes the same
    // as one typed.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // The terminal is restored before hashing and before the name check, so a refused name still
    // leaves echo back on.
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    const std::string hash = TLogins::HashPassword(password);
    try {
        // Adding to a throwaway login list checks the name; its refusal is rethrown as UsageError.
        TLogins().Add(name, hash);  // the name must be one that can log in
    } catch (const EIdException& failure) {
        throw UsageError(failure.what());
    }
    std::printf("%s:%s\n", name.c_str(), hash.c_str());
}

void CheckRunnable(const Options& options) {
    if (!options.http && !options.socks) throw UsageError("nothing to run: both services are switched off");
}

namespace {

// For example "HTTP" and "Port" give "HTTP/Port" in problem messages.
std::string SettingName(const char* section, const char* key) {
    return std::string(section) + "/" + key;
}

}  // namespace

void ApplyServiceSettings(const ISettingsSource& source, Options& options,
                          std::vector<std::string>& problems) {
    // A key that is missing, or whose option was given on the command line, leaves the target as
    // it is. The text is trimmed before checking, so " 9090 " gives "9090"; "abc" keeps the old
    // value and reports "Setting HTTP/Port "abc" is not a port from 0 to 65535; using 8080."
    const auto port = [&](const char* section, const char* option, std::string& target) {
        const std::optional<std::string> text = source.Read(section, kPortKey);
        if (!text || options.given.contains(option)) return;
        const std::string trimmed(Trim(*text));
        try {
            target = CheckedPort(option, trimmed);
        } catch (const UsageError&) {
            problems.push_back("Setting " + SettingName(section, kPortKey) + " \"" + *text +
                               "\" is not a port from 0 to 65535; using " + target + ".");
        }
    };
    // The option looked up in `given` is the "--no-..." switch, so --no-http on the command line
    // stops [HTTP] Enabled=ON from switching the service back on.
    const auto onOff = [&](const char* section, const char* key, const char* option, bool& target) {
        const std::optional<std::string> text = source.Read(section, key);
        if (!text || options.given.contains(option)) return;
        if (const std::optional<bool> value = ParseSettingSwitch(*text)) {
            target = *value;
        } else {
            problems.push_back("Setting " + SettingName(section, key) + " \"" + *text +
                               "\" is neither ON nor OFF; using " + (target ? "ON" : "OFF") + ".");
        }
    };
    port(kHttpSection, "--http-port", options.httpPort);
    onOff(kHttpSection, kEnabledKey, "--no-http", options.http);
    port(kSocksSection, "--socks-port", options.socksPort);
    onOff(kSocksSection, kEnabledKey, "--no-socks", options.socks);
    onOff(kSocksSection, kSocks4Key, "--no-socks4", options.socks4);
    onOff(kSocksSection, kSocks5Key, "--no-socks5", options.socks5);
}

SettingsReading ReadSettingsFile(Options& options) {
    SettingsReading reading;
    if (options.settingsFile) {
        // A file that cannot be opened leaves this stream failed, which the check below turns into
        // an exception; a file that opens empty is read as empty text.
        std::ifstream file(*options.settingsFile, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        if (!file) throw EIdException("cannot read the settings file " + *options.settingsFile);
        const platform::TIniDocument document =
            platform::TIniDocument::Parse(text.str(), *options.settingsFile);
        const TIniSettingsSource source(document);
        THostSettingsReading host = ReadHostSettings(source);
        reading.host = std::move(host.Settings);
        reading.problems = std::move(host.Problems);
        // Runs after ReadHostSettings so both sets of problems land in one list, host problems
        // first.
        ApplyServiceSettings(source, options, reading.problems);
    }
    // Command-line values are applied last: --allow replaces the file's list outright, and --ipv6
    // can only switch IPv6 on, never off.
    if (options.allow) reading.host.AllowedClients = *options.allow;
    if (options.ipv6) reading.host.ListenIPv6 = true;
    // Users files add to whatever logins the settings file already set up; --user pairs come after
    // them.
    for (const std::string& path : options.usersFiles) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        if (!file) throw EIdException("cannot read the users file " + path);
        reading.host.Logins.AddUsersFile(text.str());
    }
    for (const auto& [name, password] : options.users) reading.host.Logins.AddPassword(name, password);
    return reading;
}

ReloadReading ReadReload(const Options& options) {
    // The file is read as at the start, from the options as the command line gave them.
    Options fresh = options;
    SettingsReading reading = ReadSettingsFile(fresh);
    ReloadReading reload{std::move(reading.host.AllowedClients), std::move(reading.host.Logins),
                         std::move(reading.problems)};
    const auto restartNote = [&](bool changed, const char* what) {
        if (changed)
            reload.problems.push_back(std::string(what) + " changed: it takes effect at the next start.");
    };
    // The caller's Options already hold the values the file gave at start-up, so a file changed
    // from Port=8080 to 8081 yields "HTTP/Port changed: it takes effect at the next start."
    restartNote(fresh.httpPort != options.httpPort, "HTTP/Port");
    restartNote(fresh.http != options.http, "HTTP/Enabled");
    restartNote(fresh.socksPort != options.socksPort, "SOCKS/Port");
    restartNote(fresh.socks != options.socks, "SOCKS/Enabled");
    restartNote(fresh.socks4 != options.socks4, "SOCKS/SOCKS4");
    restartNote(fresh.socks5 != options.socks5, "SOCKS/SOCKS5");
    return reload;
}

namespace {

// Every key a settings file may hold. "*" stands for any key of its section.
struct KnownKey {
    const char* section;
    const char* key;
};
// The sections and keys CheckSettingsText accepts; both lookups below compare names without regard
// to case.
constexpr KnownKey kKnownKeys[] = {
    {kHttpSection, kPortKey},
    {kHttpSection, kEnabledKey},
    {kSocksSection, kPortKey},
    {kSocksSection, kEnabledKey},
    {kSocksSection, kSocks4Key},
    {kSocksSection, kSocks5Key},
    {kLogSection, kMaxLinesKey},
    {kLogSection, kMaxBytesKey},
    {kLimitsSection, kHandshakeTimeoutKey},
    {kLimitsSection, kMaxHttpConnectionsKey},
    {kLimitsSection, kMaxSocksConnectionsKey},
    {kLoginsSection, kUsersFileKey},
    {kAccessSection, kAllowedClientsKey},
    {kNetworkSection, kListenIPv6Key},
    {kTLSSection, kKeyPassPhraseKey},
    // The desktop program's own option, so its settings.ini passes too.
    {"Settings", "MinimizeToSystemTray"},
};

bool KnownSection(std::string_view section) {
    for (const KnownKey& known : kKnownKeys)
        if (SameTextIgnoringCase(known.section, section)) return true;
    return false;
}

bool KnownKeyOf(std::string_view section, std::string_view key) {
    for (const KnownKey& known : kKnownKeys) {
        if (SameTextIgnoringCase(known.section, section) &&
            (std::string_view(known.key) == "*" || SameTextIgnoringCase(known.key, key)))
            return true;
    }
    return false;
}

// One value alone, read through the same readers the program uses, so the check accepts exactly
// what the program would use.
class SingleValue : public ISettingsSource {
  public:
    // Answers only for its one section and key, in any case, so the readers see a file holding
    // just that value and report only its problems.
    SingleValue(std::string_view section, std::string_view key, std::string_view value)
        : section_(section), key_(key), value_(value) {}
    std::optional<std::string> Read(std::string_view section, std::string_view key) const override {
        if (SameTextIgnoringCase(section, section_) && SameTextIgnoringCase(key, key_)) return value_;
        return std::nullopt;
    }

  private:
    std::string section_, key_, value_;
};

std::optional<std::string> ValueProblem(std::string_view section, std::string_view key,
                                        std::string_view value) {
    const SingleValue source(section, key, value);
    // Host settings and the daemon's own ports and switches are both read, so a value either
    // reader would refuse is caught.
    std::vector<std::string> problems = ReadHostSettings(source).Problems;
    // A fresh Options has an empty `given`, so the port and switch readers never skip the value
    // being checked.
    Options scratch;
    ApplyServiceSettings(source, scratch, problems);
    if (problems.empty()) return std::nullopt;
    // Only the first problem is returned, matching the first-problem-only report of
    // CheckSettingsText.
    return problems.front();
}

std::string LowerKey(std::string_view section, std::string_view key) {
    // The newline cannot occur within one line's section or key, so "ab"+"c" and "a"+"bc" give
    // different map keys.
    return platform::AsciiLower(section) + "\n" + platform::AsciiLower(key);
}

}  // namespace

std::optional<std::string> CheckSettingsText(std::string_view text) {
    // A leading UTF-8 byte order mark is ignored, so such files pass.
    text = platform::SkipUtf8Bom(text);
    const std::vector<std::string> lines = platform::SplitLines(text);
    const auto at = [](size_t number, const std::string& reason) {
        return std::to_string(number) + ": " + reason;
    };
    // Invalid UTF-8 makes the program ignore the whole file, so it is the first thing to name.
    for (size_t i = 0; i < lines.size(); ++i)
        if (!platform::IsValidUtf8(lines[i])) return at(i + 1, "the text is not valid UTF-8");
    if (!platform::IsValidUtf8(text)) return at(0, "the text is not valid UTF-8");

    std::optional<std::string> section;
    std::map<std::string, size_t> seen;  // lowered section and key -> line
    // Where each service was switched off, for the check that something is left to run.
    size_t httpOff = 0, socksOff = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t number = i + 1;
        // Lines are trimmed for classification only; blank lines and ';' comments are skipped.
        const std::string_view line = Trim(lines[i]);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 2) return at(number, "a section line must end with ']'");
            const std::string_view name = Trim(line.substr(1, line.size() - 2));
            if (!KnownSection(name)) return at(number, "unknown section [" + std::string(name) + "]");
            section = std::string(name);
            continue;
        }
        // The '=' is sought in the untrimmed line and the value is passed on untrimmed, so
        // ValueProblem sees what the program's readers would see.
        const size_t equals = lines[i].find('=');
        if (equals == std::string::npos)
            return at(number, "expected a [section], a key=value line or a comment starting with ';'");
        const std::string key(Trim(std::string_view(lines[i]).substr(0, equals)));
        const std::string value = lines[i].substr(equals + 1);
        if (key.empty()) return at(number, "the line has no key before '='");
        if (!section) return at(number, "'" + key + "' stands before the first [section]");
        if (!KnownKeyOf(*section, key)) {
            std::string reason = "unknown key '" + key + "' in [" + *section + "]";
            // A '#' line is otherwise reported as an unknown key; the hint names the comment
            // character this format uses.
            if (key.front() == '#') reason += " (comments start with ';')";
            return at(number, reason);
        }
        const auto [previous, added] = seen.emplace(LowerKey(*section, key), number);
        if (!added)
            return at(number, "'" + key + "' in [" + *section + "] is set again (line " +
                                  std::to_string(previous->second) + " sets it; that value counts)");
        if (std::optional<std::string> problem = ValueProblem(*section, key, value))
            return at(number, *problem);
        // Each Enabled line records its own number when it switches the service off and clears it
        // when it switches on; an unreadable switch has already returned above.
        if (SameTextIgnoringCase(key, kEnabledKey)) {
            const bool off = ParseSettingSwitch(value) == false;
            if (SameTextIgnoringCase(*section, kHttpSection)) httpOff = off ? number : 0;
            if (SameTextIgnoringCase(*section, kSocksSection)) socksOff = off ? number : 0;
        }
    }
    if (httpOff != 0 && socksOff != 0)
        return at(std::max(httpOff, socksOff), "both services are switched off: nothing would run");
    return std::nullopt;
}

int CheckConfig(const std::string& path) {
    // A file that cannot be read is reported without a line number and fails the check.
    const std::optional<std::string> text = platform::ReadWholeFile(path);
    if (!text) {
        std::fprintf(stderr, "%s: cannot read the file\n", path.c_str());
        return 1;
    }
    if (const std::optional<std::string> problem = CheckSettingsText(*text)) {
        // The problem already starts with its line number, so this prints "FILE:LINE: reason" with
        // no blank after the path.
        std::fprintf(stderr, "%s:%s\n", path.c_str(), problem->c_str());
        return 1;
    }
    std::printf("%s: OK\n", path.c_str());
    return 0;
}

}  // namespace proxyd
