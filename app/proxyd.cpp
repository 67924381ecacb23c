// proxyd: runs the HTTP and SOCKS proxy services through the service host, without a window. Every
// activity-log line goes to standard output as the time column, one blank and the line. SIGINT or
// SIGTERM stops both services (every client closed and logged) and ends the program with status 0.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "companion/VersionInfo.h"
#include "host/IniSettingsSource.h"
#include "host/ServiceHost.h"
#include "runtime/Socket.h"
#include "tls/SSLExceptions.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;

constexpr const char* kUsage =
    "Usage: proxyd [OPTION]...\n"
    "Run the HTTP proxy and the SOCKS proxy on every local IPv4 address, logging to standard output.\n"
    "\n"
    "  --http-port N   port of the HTTP proxy (default 8080; 0 lets the system choose)\n"
    "  --socks-port N  port of the SOCKS proxy (default 1080; 0 lets the system choose)\n"
    "  --no-http       do not run the HTTP proxy\n"
    "  --no-socks      do not run the SOCKS proxy\n"
    "  --no-socks4     refuse SOCKS4 and SOCKS4a clients\n"
    "  --no-socks5     refuse SOCKS5 clients\n"
    "  --allow LIST    comma-separated networks in CIDR form whose clients are served\n"
    "                  (default: loopback, private and link-local IPv4 networks;\n"
    "                  0.0.0.0/0 serves everyone); overrides the settings file\n"
    "  --settings FILE read [Log] MaxLines, [Access] AllowedClients and [TLS] KeyPassPhrase\n"
    "                  from FILE (the settings.ini format); unusable values keep\n"
    "                  their defaults and are reported on standard error\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "SIGINT or SIGTERM closes every client connection and stops both services.\n";

struct Options {
    std::string httpPort = "8080";
    std::string socksPort = "1080";
    bool http = true;
    bool socks = true;
    bool socks4 = true;
    bool socks5 = true;
    std::optional<TClientAccessList> allow;
    std::optional<std::string> settingsFile;
};

class UsageError {
  public:
    explicit UsageError(std::string message) : message(std::move(message)) {}
    std::string message;
};

std::string CheckedPort(std::string_view option, std::string_view text) {
    unsigned value = 0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || error != std::errc() || end != last || value > 65535)
        throw UsageError("invalid port '" + std::string(text) + "' for " + std::string(option));
    return std::to_string(value);
}

// Returns nothing when the program is done (help or version shown).
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        if (const size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            inlineValue = arg.substr(equals + 1);
        }
        const auto value = [&]() -> std::string_view {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= argc) throw UsageError("option '" + std::string(name) + "' needs a value");
            return argv[++i];
        };
        const auto flag = [&](bool& target, bool setting) {
            if (inlineValue) throw UsageError("option '" + std::string(name) + "' takes no value");
            target = setting;
        };
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            return std::nullopt;
        } else if (name == "--version") {
            // The version block embedded in this executable is the one source of the version.
            std::string version = PROXYD_VERSION;
            try {
                const TApplicationIdentity identity = ReadApplicationIdentity("/proc/self/exe");
                version = identity.VersionText + " (" + identity.DisplayName() + ")";
            } catch (const std::exception&) {
            }
            std::printf("proxyd %s\n", version.c_str());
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
        } else if (name == "--settings") {
            options.settingsFile = std::string(value());
        } else if (name == "--allow") {
            try {
                options.allow = TClientAccessList::Parse(value());
            } catch (const EIdException& failure) {
                throw UsageError(failure.what());
            }
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    if (!options.http && !options.socks) throw UsageError("nothing to run: both services are switched off");
    return options;
}

// Prints each new log line as it is appended. Lines reach the terminal in the log's order because
// every append drains everything not yet printed under one lock.
class StdoutLog : public ILogCountSink {
  public:
    void Attach(const TActivityLog& log) { log_ = &log; }
    void LogCountChanged() override {
        std::lock_guard lock(mutex_);
        if (log_ == nullptr) return;
        for (const TMyRecord& record : log_->RecordsFrom(next_)) {
            std::string line = record.FLogTime;
            line += ' ';
            line += record.FLogLine;
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
    const TActivityLog* log_ = nullptr;
    uint64_t next_ = 0;
};

void ReportFailure(const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    if (const auto* openssl = dynamic_cast<const EIdOpenSSLError*>(&failure);
        openssl && !openssl->OpenSSLErrors().empty())
        std::fprintf(stderr, "OpenSSL: %s\n", openssl->OpenSSLErrors().c_str());
}

// Waits for SIGINT or SIGTERM, which are blocked in every thread and read from a signalfd, so no
// work runs inside a signal handler.
int WaitForStopSignal(int signalFd) {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = ::read(signalFd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno != EINTR) return -1;
    }
}

// The host settings of the settings file, if one was named; raises when it cannot be read.
THostSettings ReadSettings(const Options& options) {
    THostSettings settings;
    if (options.settingsFile) {
        std::ifstream file(*options.settingsFile, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        if (!file) throw EIdException("cannot read the settings file " + *options.settingsFile);
        const platform::TIniDocument document = platform::TIniDocument::Parse(text.str(), *options.settingsFile);
        THostSettingsReading reading = ReadHostSettings(TIniSettingsSource(document));
        for (const std::string& problem : reading.Problems) std::fprintf(stderr, "proxyd: %s\n", problem.c_str());
        settings = std::move(reading.Settings);
    }
    if (options.allow) settings.AllowedClients = *options.allow;
    return settings;
}

int Run(const Options& options, int signalFd) {
    StdoutLog output;
    THostSettings settings = ReadSettings(options);
    TServiceHost host(std::move(settings), &output);
    output.Attach(host.Log());

    host.CheckBox1Click(options.socks4);
    host.CheckBox2Click(options.socks5);
    host.SetHttpPortText(options.httpPort);
    host.SetSocksPortText(options.socksPort);
    try {
        if (options.http) host.ButtonHttpClick();
        if (options.socks) host.Button3Click();
    } catch (const std::exception& failure) {
        ReportFailure(failure);
        if (host.HttpRunning()) host.ButtonHttpClick();
        if (host.SocksRunning()) host.Button3Click();
        return kExitStartFailed;
    }

    if (WaitForStopSignal(signalFd) < 0)
        std::fprintf(stderr, "proxyd: waiting for signals failed: %s\n", std::strerror(errno));
    if (host.HttpRunning()) host.ButtonHttpClick();
    if (host.SocksRunning()) host.Button3Click();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "proxyd: %s\nTry 'proxyd --help' for more information.\n",
                     error.message.c_str());
        return kExitUsage;
    }
    if (!options) return 0;

    // Blocked before any thread starts, so every thread inherits the mask and the signals wait in
    // the signalfd for the main thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::fprintf(stderr, "proxyd: cannot block signals\n");
        return kExitStartFailed;
    }
    const Socket signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signalFd.Valid()) {
        std::fprintf(stderr, "proxyd: signalfd: %s\n", std::strerror(errno));
        return kExitStartFailed;
    }
    // A reader of our output that goes away must not end the services.
    ::signal(SIGPIPE, SIG_IGN);

    int status = kExitStartFailed;
    try {
        status = Run(*options, signalFd.Get());
    } catch (const std::exception& failure) {
        ReportFailure(failure);
    }
    return status;
}
