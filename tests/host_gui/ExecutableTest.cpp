// The real program under a virtual X server: it comes up with its caption and closes cleanly on
// SIGTERM, as when the user closes it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "companion/UpdateCheck.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/platform/TestSupport.h"

extern char** environ;

namespace {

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

std::string Output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

class ProxyServerExecutableTest : public ::testing::TestWithParam<int> {};

// The program comes up with its caption; the signal closes the window as the user would and the
// program ends normally.
TEST_P(ProxyServerExecutableTest, ComesUpUnderXAndClosesCleanlyOnSignal) {
    if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
    testsupport::TempDir home;

    // Xvfb picks a free display number itself and tells it on the pipe.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    Child xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
               {"PATH=/usr/bin:/bin"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    ASSERT_GT(xvfb.Pid(), 0);
    std::string display(1, ':');
    display += ReadLine(pipe[0], std::chrono::seconds(30));
    ::close(pipe[0]);
    ASSERT_GT(display.size(), 1u) << "Xvfb did not start";

    // The program's per-user files in a folder of its own; the update check is off in them, so
    // the program asks no service.
    const std::string config = home / "config";
    ::mkdir(config.c_str(), 0700);
    const std::string runtime = home / "run";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    {
        platform::TRegistry registry(platform::DefaultUserRegistryFile());
        StoreShowUpdate(registry, "QUENDRA - Proxy Server", false);
    }
    ::unsetenv("XDG_CONFIG_HOME");

    const std::vector<std::string> environment = {"DISPLAY=" + display,        "HOME=" + home.Path(),
                                                  "XDG_CONFIG_HOME=" + config, "XDG_RUNTIME_DIR=" + runtime,
                                                  "PATH=/usr/bin:/bin",        "QT_QPA_PLATFORM=xcb"};
    Child program({PROXY_BIN_DIR "/proxy-server"}, environment);
    ASSERT_GT(program.Pid(), 0);

    // xdotool waits for the window itself (--sync); `timeout` bounds it.
    const std::string windows =
        Output("DISPLAY=" + display + " timeout 30 xdotool search --sync --name '^QUENDRA - Proxy Server$'");
    ASSERT_FALSE(windows.empty()) << "no window with the caption";
    EXPECT_TRUE(platform::FileExists(runtime + "/QUENDRA_Proxy_Server.lock"));

    ASSERT_EQ(::kill(program.Pid(), GetParam()), 0);
    const std::optional<int> status = program.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProxyServerExecutableTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
