#pragma once
// proxyd as a child process for the daemon's tests: start it on free ports, follow its log lines,
// signal it, and run short-lived helpers (curl) to their end. Children get a clean environment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace proxyd_test {

constexpr auto kGuard = std::chrono::seconds(20);  // only keeps a broken build from hanging

// Child processes get a clean environment, so no proxy variable of the machine changes what curl does.
inline std::vector<char*> CleanEnvironment() {
    static char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
    static char lang[] = "LC_ALL=C";
    return {path, lang, nullptr};
}

// A pipe whose read end the parent keeps.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void CloseWrite() {
        ::close(write);
        write = -1;
    }
};

inline std::string ReadAll(int fd) {
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        all.append(buffer, static_cast<size_t>(n));
    }
    return all;
}

inline pid_t Spawn(const std::vector<std::string>& args, Pipe& out, Pipe& err, int input = -1) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Signals the test process blocks must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    std::vector<char*> env = CleanEnvironment();
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    out.CloseWrite();
    err.CloseWrite();
    return pid;
}

inline int ExitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Finished {
    int status;
    std::string out;
    std::string err;
};

// Runs a short-lived program to its end, `input` on its standard input.
inline Finished RunToEnd(const std::vector<std::string>& args, const std::string& input = {}) {
    Pipe out, err, in;
    const pid_t pid = Spawn(args, out, err, in.read);
    ::close(in.read);
    in.read = -1;
    [[maybe_unused]] const ssize_t written = ::write(in.write, input.data(), input.size());
    in.CloseWrite();
    std::string errText;
    std::jthread errReader([&] { errText = ReadAll(err.read); });
    std::string outText = ReadAll(out.read);
    errReader = {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {ExitStatus(status), outText, errText};
}

inline std::string Curl(std::vector<std::string> args, int* exitCode = nullptr) {
    args.insert(args.begin(), {"curl", "--silent", "--max-time", "15", "--noproxy", ""});
    Finished result = RunToEnd(args);
    if (exitCode) *exitCode = result.status;
    return result.out;
}

// proxyd running in the background; its standard output is collected line by line.
class Proxyd {
  public:
    explicit Proxyd(std::vector<std::string> options) {
        options.insert(options.begin(), PROXYD_PATH);
        pid_ = Spawn(options, out_, err_);
        outReader_ = std::jthread([this] { ReadLines(); });
        errReader_ = std::jthread([this] {
            std::string text = ReadAll(err_.read);
            std::lock_guard lock(mutex_);
            err_text_ = std::move(text);
        });
    }
    ~Proxyd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Waits until `count` lines end with `text`, or the output ended.
    bool WaitForLine(const std::string& text, size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGuard, [&] { return CountLocked(text) >= count || ended_; }) &&
               CountLocked(text) >= count;
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    // Lines that end with `text` so far.
    size_t Count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return CountLocked(text);
    }
    pid_t Pid() const { return pid_; }
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        outReader_ = {};
        errReader_ = {};
        return ExitStatus(status);
    }
    // The log texts, time column removed; fails the test for a line not shaped like a log line.
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> messages;
        static const std::regex shape(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*))");
        for (const std::string& line : lines_) {
            std::smatch match;
            if (!std::regex_match(line, match, shape)) {
                ADD_FAILURE() << "not a log line: " << line;
                continue;
            }
            messages.push_back(match[2]);
        }
        return messages;
    }
    std::string Errors() {
        std::lock_guard lock(mutex_);
        return err_text_;
    }

  private:
    void ReadLines() {
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out_.read, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(n));
            std::lock_guard lock(mutex_);
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                lines_.push_back(pending.substr(0, end));
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    size_t CountLocked(const std::string& text) const {
        size_t count = 0;
        for (const std::string& line : lines_) {
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
                ++count;
        }
        return count;
    }

    Pipe out_, err_;
    pid_t pid_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string err_text_;
    bool ended_ = false;
    std::jthread outReader_, errReader_;
};

// A port that was free a moment ago. The window in which another program could take it is small,
// and StartProxyd tries again with fresh ports if it happens.
inline uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Running {
    std::unique_ptr<Proxyd> proxyd;
    uint16_t httpPort = 0;
    uint16_t socksPort = 0;
};

// Starts proxyd with both services on free ports and waits for both start lines.
inline Running StartProxyd(std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Running running;
        running.httpPort = FreePort();
        running.socksPort = FreePort();
        std::vector<std::string> options = {"--http-port", std::to_string(running.httpPort), "--socks-port",
                                            std::to_string(running.socksPort)};
        options.insert(options.end(), extra.begin(), extra.end());
        running.proxyd = std::make_unique<Proxyd>(options);
        if (running.proxyd->WaitForLine("SOCKS Proxy Server started on port " +
                                        std::to_string(running.socksPort)))
            return running;
    }
    ADD_FAILURE() << "proxyd did not start";
    return {};
}

inline std::string ProxyUrl(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace proxyd_test
