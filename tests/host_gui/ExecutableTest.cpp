// The real program under a virtual X server: it comes up with its caption and closes cleanly on
// SIGTERM, as when the user closes it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companion/UpdateCheck.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/host/LoopbackServers.h"
#include "tests/host_gui/GuiTestSupport.h"
#include "tests/platform/TestSupport.h"
#include "tests/runtime/Loopback.h"

extern char** environ;

namespace {

using testing_loopback::Peer;

bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process we started; killed and reaped when still running at the end.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          posix_spawn_file_actions_t* actions = nullptr) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    // Waits up to `limit` for the child to end; its wait status, or nothing.
    std::optional<int> WaitExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
};

// Reads one line from `fd` within `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// A virtual X server and the program running on it, in folders of its own.
class ProgramOnX {
  public:
    // Starts both; Ready() tells whether the window came up (Failure() says why not).
    ProgramOnX() {
        // Xvfb picks a free display number itself and tells it on the pipe.
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
        xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                                 "1024x768x24", "-nolisten", "tcp"},
                                        std::vector<std::string>{"PATH=/usr/bin:/bin"}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        display_ = ReadLine(pipe[0], std::chrono::seconds(30));
        ::close(pipe[0]);
        if (display_.empty()) {
            failure_ = "Xvfb did not start";
            return;
        }
        display_.insert(0, 1, ':');

        // The program's per-user files; the update check is off in them, so it asks no service.
        const std::string config = home_ / "config";
        ::mkdir(config.c_str(), 0700);
        runtime_ = home_ / "run";
        ::mkdir(runtime_.c_str(), 0700);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        {
            platform::TRegistry registry(platform::DefaultUserRegistryFile());
            StoreShowUpdate(registry, "QUENDRA - Proxy Server", false);
        }
        ::unsetenv("XDG_CONFIG_HOME");

        std::vector<std::string> environment{"DISPLAY=" + display_,       "HOME=" + home_.Path(),
                                             "XDG_CONFIG_HOME=" + config, "XDG_RUNTIME_DIR=" + runtime_,
                                             "PATH=/usr/bin:/bin",        "QT_QPA_PLATFORM=xcb"};
        // A sanitizer's options (its suppressions among them) reach the program under test too.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        }
        program_ =
            std::make_unique<Child>(std::vector<std::string>{PROXY_BIN_DIR "/proxy-server"}, environment);
        // xdotool waits for the window itself (--sync); `timeout` bounds it.
        window_ = guitest::CommandOutput(
            X("timeout 30 xdotool search --sync --name '^QUENDRA - Proxy Server$' | head -n 1"));
        while (!window_.empty() && (window_.back() == '\n' || window_.back() == ' ')) window_.pop_back();
        if (window_.empty()) failure_ = "no window with the caption";
    }

    bool Ready() const { return failure_.empty(); }
    const std::string& Failure() const { return failure_; }
    Child& Program() { return *program_; }
    const std::string& RuntimeFolder() const { return runtime_; }

    // Types on the window's keyboard, as the user would: `keys` are xdotool key names, `text`
    // is typed as it stands.
    void Keys(const std::string& keys) {
        guitest::CommandOutput(X("xdotool windowfocus --sync " + window_ + " key --delay 20 " + keys));
    }
    void Type(const std::string& text) {
        guitest::CommandOutput(
            X("xdotool windowfocus --sync " + window_ + " type --delay 20 '" + text + "'"));
    }

  private:
    std::string X(const std::string& command) const { return "DISPLAY=" + display_ + " " + command; }

    testsupport::TempDir home_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> program_;
    std::string display_;
    std::string runtime_;
    std::string window_;
    std::string failure_;
};

bool CanRunX() {
    return OnPath("Xvfb") && OnPath("xdotool");
}

// A loopback port nobody listens on at the moment.
uint16_t FreePort() {
    testing_loopback::Listener listener;
    return listener.Port();
}

// Fetches through a proxy with curl; answers the body.
std::string Curl(const std::string& proxyOption, uint16_t originPort) {
    return guitest::CommandOutput("curl -s --max-time 20 --noproxy '' " + proxyOption +
                                  " http://127.0.0.1:" + std::to_string(originPort) + "/ 2>&1");
}

// Qt's X11 plug-in, libxcb and Qt's own thread hand-overs are not instrumented, so under
// ThreadSanitizer the program under test reports them as races and exits with its status.
constexpr bool kUnderThreadSanitizer =
#ifdef __SANITIZE_THREAD__
    true;
#else
    false;
#endif

class ProxyServerExecutableTest : public ::testing::TestWithParam<int> {};

// The program comes up with its caption; the signal closes the window as the user would and the
// program ends normally.
TEST_P(ProxyServerExecutableTest, ComesUpUnderXAndClosesCleanlyOnSignal) {
    if (!CanRunX()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    if (kUnderThreadSanitizer) GTEST_SKIP() << "the program under X is not checked under ThreadSanitizer";
    ProgramOnX x;
    ASSERT_TRUE(x.Ready()) << x.Failure();
    EXPECT_TRUE(platform::FileExists(x.RuntimeFolder() + "/QUENDRA_Proxy_Server.lock"));

    ASSERT_EQ(::kill(x.Program().Pid(), GetParam()), 0);
    const std::optional<int> status = x.Program().WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Both services started from the keyboard serve clients; closing the program with a client still
// connected closes that client and ends normally.
TEST(ProxyServerExecutableKeyboardTest, BothServicesStartFromTheirButtons) {
    if (!CanRunX()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    if (kUnderThreadSanitizer) GTEST_SKIP() << "the program under X is not checked under ThreadSanitizer";
    ProgramOnX x;
    ASSERT_TRUE(x.Ready()) << x.Failure();
    const uint16_t httpPort = FreePort();
    const uint16_t socksPort = FreePort();

    // The focus starts on ButtonHttp; its port box and the SOCKS controls follow in tab order:
    // SpinEdit1, CheckBox3, Button3, SpinEdit2.
    x.Keys("Tab ctrl+a");
    x.Type(std::to_string(httpPort));
    x.Keys("shift+Tab space Tab Tab Tab Tab ctrl+a");
    x.Type(std::to_string(socksPort));
    x.Keys("shift+Tab space");

    testing_servers::Origin origin;
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + std::to_string(httpPort), origin.Port()), "hello");
    EXPECT_EQ(Curl("--socks5 127.0.0.1:" + std::to_string(socksPort), origin.Port()), "hello");

    Peer idle = Peer::ConnectTo(httpPort);
    const timeval limit{30, 0};  // a broken build fails instead of hanging
    ::setsockopt(idle.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::kill(x.Program().Pid(), SIGTERM), 0);
    EXPECT_EQ(idle.ReceiveAll(), "");
    const std::optional<int> status = x.Program().WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

INSTANTIATE_TEST_SUITE_P(Signals, ProxyServerExecutableTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
