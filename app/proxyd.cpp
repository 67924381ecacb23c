// proxyd: runs the HTTP and SOCKS proxy services through the service host, without a window. Every
// activity-log line goes to standard output as the time column, one blank and the line. SIGINT or
// SIGTERM stops both services (every client closed and logged) and ends the program with status 0.
// SIGHUP re-reads the allowed clients and the logins from the settings file without touching any
// connection.

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/ProxydOptions.h"
#include "host/LogText.h"
#include "host/ServiceHost.h"
#include "runtime/Socket.h"
#include "tls/SSLExceptions.h"

namespace {

using namespace proxyd;

// Prints each new log line on a thread of its own: the thread that appends (a connection's thread)
// only marks that there is more, so it never waits for standard output. Lines reach the output in
// the log's order, in batches when they come fast.
class StdoutLog : public ILogCountSink {
  public:
    ~StdoutLog() { Finish(); }
    void Attach(const TActivityLog& log) {
        log_ = &log;
        writer_ = std::thread([this] { WriteLines(); });
    }
    void LogCountChanged() override {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            wake = !pending_;
            pending_ = true;
        }
        if (wake) changed_.notify_one();
    }
    // Prints what is left and ends the writer; call before the log goes away.
    void Finish() {
        if (!writer_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        changed_.notify_one();
        writer_.join();
    }

  private:
    void WriteLines() {
        uint64_t next = 0;
        std::string text;
        for (;;) {
            bool last = false;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return pending_ || finishing_; });
                // Let the lines of a busy moment gather so that one write carries them all and
                // the appending threads need not wake this one for each line.
                changed_.wait_for(lock, kGatherTime, [this] { return finishing_; });
                pending_ = false;
                last = finishing_;
            }
            text.clear();
            for (const TMyRecord& record : log_->RecordsFrom(next)) {
                text += record.FLogTime;
                text += ' ';
                // Lines carry what clients sent; on a terminal their control bytes must stay inert.
                text += EscapeControlCharacters(record.FLogLine);
                text += '\n';
            }
            if (!text.empty()) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            }
            if (last) return;
        }
    }

    static constexpr std::chrono::milliseconds kGatherTime{5};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool finishing_ = false;
    const TActivityLog* log_ = nullptr;
    std::thread writer_;
};

void ReportFailure(const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    if (const auto* openssl = dynamic_cast<const EIdOpenSSLError*>(&failure);
        openssl && !openssl->OpenSSLErrors().empty())
        std::fprintf(stderr, "OpenSSL: %s\n", openssl->OpenSSLErrors().c_str());
}

// Waits for SIGINT, SIGTERM or SIGHUP, which are blocked in every thread and read from a signalfd,
// so no work runs inside a signal handler.
int WaitForSignal(int signalFd) {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = ::read(signalFd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno != EINTR) return -1;
    }
}

// SIGHUP: the new allowed clients and logins apply to clients accepted from now on. A file that
// cannot be read changes nothing.
void Reload(const Options& options, TServiceHost& host) {
    try {
        ReloadReading reading = ReadReload(options);
        for (const std::string& problem : reading.problems)
            std::fprintf(stderr, "proxyd: %s\n", problem.c_str());
        std::string line = "Settings reloaded: logins ";
        line +=
            reading.logins.Enabled() ? "on (" + std::to_string(reading.logins.Count()) + " users)" : "off";
        line += "; allowed clients " + reading.allowedClients.ToString();
        host.ReloadClientRules(std::move(reading.allowedClients), std::move(reading.logins));
        host.LogMessage(line);
    } catch (const std::exception& failure) {
        host.LogMessage(std::string("Settings not reloaded: ") + failure.what());
    }
}

int Run(const Options& options, THostSettings settings, int signalFd) {
    StdoutLog output;
    TServiceHost host(std::move(settings), &output);
    output.Attach(host.Log());
    // The writer reads the host's log: it ends, with every line printed, before the host goes.
    struct FinishOutput {
        StdoutLog& output;
        ~FinishOutput() { output.Finish(); }
    } finishOutput{output};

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

    int signal = 0;
    while ((signal = WaitForSignal(signalFd)) == SIGHUP) Reload(options, host);
    if (signal < 0) std::fprintf(stderr, "proxyd: waiting for signals failed: %s\n", std::strerror(errno));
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
    if (options->checkConfigFile) return CheckConfig(*options->checkConfigFile);

    // The settings file first, so that every problem with it shows before anything starts.
    THostSettings settings;
    try {
        SettingsReading reading = ReadSettingsFile(*options);
        for (const std::string& problem : reading.problems)
            std::fprintf(stderr, "proxyd: %s\n", problem.c_str());
        settings = std::move(reading.host);
        CheckRunnable(*options);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "proxyd: %s\n", error.message.c_str());
        return kExitUsage;
    } catch (const std::exception& failure) {
        ReportFailure(failure);
        return kExitStartFailed;
    }

    // Blocked before any thread starts, so every thread inherits the mask and the signals wait in
    // the signalfd for the main thread.
    sigset_t handledSignals;
    sigemptyset(&handledSignals);
    sigaddset(&handledSignals, SIGINT);
    sigaddset(&handledSignals, SIGTERM);
    sigaddset(&handledSignals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr) != 0) {
        std::fprintf(stderr, "proxyd: cannot block signals\n");
        return kExitStartFailed;
    }
    const Socket signalFd(::signalfd(-1, &handledSignals, SFD_CLOEXEC));
    if (!signalFd.Valid()) {
        std::fprintf(stderr, "proxyd: signalfd: %s\n", std::strerror(errno));
        return kExitStartFailed;
    }
    // A reader of our output that goes away must not end the services.
    ::signal(SIGPIPE, SIG_IGN);
    // Every client holds a descriptor or two (and a relay a pipe while bytes move): take every
    // descriptor the system lets this process have rather than the small default.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    int status = kExitStartFailed;
    try {
        status = Run(*options, std::move(settings), signalFd.Get());
    } catch (const std::exception& failure) {
        ReportFailure(failure);
    }
    return status;
}
