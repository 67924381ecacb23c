// The installed program: cmake --install into a temporary prefix and the installed proxyd run from
// there, the Debian package's contents, the systemd unit, and the man page against --help.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/LoopbackServers.h"
#include "tests/platform/TestSupport.h"

// Passed to posix_spawnp, so the spawned programs inherit the test's environment and PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// status is the exit code, or 128 plus the signal number when the process was killed, and -1 until
// it is set.
struct Finished {
    int status = -1;
    std::string out;  // standard output and standard error together
};

// A child process whose standard output and error come through one pipe.
class Child {
  public:
    // stdout and stderr are both duplicated onto the one write end, so out holds their output
    // interleaved in arrival order. The parent closes its write end after the spawn, so reads
    // reach end of file when the child closes its output.
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        read_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + args[0]);
        }
    }
    // pid_ is -1 once Wait has run, so only a child that was never reaped is killed and reaped
    // here.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        ::close(read_);
    }
    // Reads output until a line contains `text` or the output ends; true when found.
    bool ReadUntil(const std::string& text) {
        char buffer[4096];
        // Matches anywhere in the accumulated output, across line breaks. Reads block with no
        // guard, and end of output or a read error returns false.
        while (output_.find(text) == std::string::npos) {
            const ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    Finished Finish() {
        // Unless the output contains a NUL byte, this reads until the output ends.
        ReadUntil(std::string(1, '\0'));  // to the end of the output
        return {Wait(), output_};
    }
    // Used with SIGTERM to check that the daemon shuts down cleanly.
    void Signal(int signal) { ::kill(pid_, signal); }

  private:
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Follows the shell convention for signal deaths: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid_ = -1;
    int read_ = -1;
    std::string output_;
};

Finished RunProgram(const std::vector<std::string>& args) {
    // The temporary Child reads its output to the end and is reaped before this returns.
    return Child(args).Finish();
}

// Binding port 0 on the zero-filled address lets the kernel pick a port. The socket is closed
// before returning, so the port is only known to be free at that moment.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The files (not folders) of the installed tree, relative to `root`, as "usr/bin/proxyd".
std::set<std::string> FilesBelow(const std::string& root) {
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// What an install puts below its prefix.
std::set<std::string> ExpectedFiles() {
    std::set<std::string> files = {
        "bin/proxyd",
        "etc/proxy-server/settings.ini",
        "lib/systemd/system/proxyd.service",
        "share/applications/proxy-server.desktop",
        "share/doc/proxy-server/copyright",
        "share/icons/hicolor/scalable/apps/proxy-server.svg",
        "share/man/man1/proxyd.1.gz",
        "share/man/man1/proxy-server.1.gz",
        "share/proxy-server/license.txt",
        "share/proxy-server/Languages/LanguageCodes.csv",
        "share/proxy-server/Languages/French.lang.txt",
        "share/proxy-server/Languages/German.lang.txt",
        "share/proxy-server/Languages/Spanish.lang.txt",
        "share/proxy-server/Languages/Turkish.lang.txt",
    };
    // bin/proxy-server is expected only when the build defines HAVE_PROXY_SERVER as true.
    if (HAVE_PROXY_SERVER) files.insert("bin/proxy-server");
    return files;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
}

TEST(PackagingTest, InstalledTreeRunsFromItsPrefix) {
    TempDir prefix;
    // Each test installs into a fresh prefix, and the set of installed files must match exactly,
    // with nothing missing and nothing extra.
    const Finished install = RunProgram({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.Path()});
    ASSERT_EQ(install.status, 0) << install.out;
    EXPECT_EQ(FilesBelow(prefix.Path()), ExpectedFiles());

    // The run-time files are found in the share folder of the prefix.
    const std::string proxyd = prefix / "bin/proxyd";
    const Finished version = RunProgram({proxyd, "--version"});
    EXPECT_EQ(version.status, 0);
    // The printed license path must lie under this prefix, which shows that run-time files are
    // found relative to where the program is installed.
    EXPECT_NE(version.out.find("License: MIT, see " + (prefix / "share/proxy-server/license.txt")),
              std::string::npos)
        << version.out;

    // The unit starts the installed program with the installed settings, which pass the check.
    const std::string settings = prefix / "etc/proxy-server/settings.ini";
    const std::string unit = Slurp(prefix / "lib/systemd/system/proxyd.service");
    // Surrounding newlines require ExecStart to be a whole line that names this prefix's program
    // and settings.
    EXPECT_NE(unit.find("\nExecStart=" + proxyd + " --settings " + settings + "\n"), std::string::npos)
        << unit;
    const Finished check = RunProgram({proxyd, "--check-config", settings});
    EXPECT_EQ(check.status, 0) << check.out;

    // It serves a request and stops cleanly.
    testing_servers::Origin origin;
    // Both ports are fixed before the start, so the startup line can be matched against socksPort.
    const uint16_t httpPort = FreePort(), socksPort = FreePort();
    Child daemon({proxyd, "--settings", settings, "--http-port", std::to_string(httpPort), "--socks-port",
                  std::to_string(socksPort)});
    // ReadUntil has no timeout. It returns false if the daemon's output ends before the line
    // appears.
    ASSERT_TRUE(daemon.ReadUntil("SOCKS Proxy Server started on port " + std::to_string(socksPort)));
    // --max-time 15 bounds curl. --noproxy "" keeps proxy environment variables out, so only the
    // --proxy given here is used.
    const Finished curl = RunProgram({"curl", "--silent", "--max-time", "15", "--noproxy", "", "--proxy",
                                      "http://127.0.0.1:" + std::to_string(httpPort),
                                      "http://127.0.0.1:" + std::to_string(origin.Port()) + "/"});
    EXPECT_EQ(curl.out, "hello");
    daemon.Signal(SIGTERM);
    // Finish reads the output to its end and reaps the daemon, so both the exit status and the
    // stop message can be checked.
    const Finished stopped = daemon.Finish();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_NE(stopped.out.find("SOCKS Proxy Server stopped"), std::string::npos) << stopped.out;
}

TEST(PackagingTest, SystemdUnitIsSandboxedAndVerifies) {
    TempDir prefix;
    ASSERT_EQ(RunProgram({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.Path()}).status, 0);
    const std::string path = prefix / "lib/systemd/system/proxyd.service";
    const std::string unit = Slurp(path);
    for (const char* line :
         {"DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
          "PrivateTmp=yes", "CapabilityBoundingSet=", "Restart=on-failure", "KillSignal=SIGTERM",
          "StandardOutput=journal", "WantedBy=multi-user.target"}) {
        // Each setting must be a whole line; "CapabilityBoundingSet=" checks for the empty value
        // specifically.
        EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    // Asking sh for command -v finds out whether the tool is on PATH without running it.
    if (RunProgram({"sh", "-c", "command -v systemd-analyze"}).status != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    // Unknown keys and bad values are reported as warnings, so any output is a failure.
    const Finished verify = RunProgram({"systemd-analyze", "verify", "--man=no", path});
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "");
}

TEST(PackagingTest, DebianPackageHoldsTheInstalledTree) {
    // SANITIZED_BUILD is a build-time flag, and cpack runs only when it is false.
    if (SANITIZED_BUILD) GTEST_SKIP() << "the package is built and checked in the plain build";
    TempDir output;
    const Finished cpack = RunProgram({CPACK_COMMAND, "-G", "DEB", "-B", output.Path(), "--config",
                                       std::string(BUILD_DIR) + "/CPackConfig.cmake"});
    ASSERT_EQ(cpack.status, 0) << cpack.out;
    // The file name is fixed by the package name, the version and the architecture checked below.
    const std::string deb = output / "proxy-server_1.2.0_amd64.deb";
    ASSERT_TRUE(fs::exists(deb)) << cpack.out;

    // "-rwxr-xr-x root/root 470712 2026-12-16 12:07 ./usr/bin/proxyd": the files, without folders.
    const Finished contents = RunProgram({"dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.status, 0) << contents.out;
    std::set<std::string> files;
    std::istringstream lines(contents.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t path = line.find(" ./");
        // In dpkg-deb -c listings, regular files start with "-" and their path follows " ./";
        // folders and links are skipped.
        if (line.starts_with("-") && path != std::string::npos) files.insert(line.substr(path + 3));
    }
    std::set<std::string> expected;
    for (const std::string& file : ExpectedFiles())
        expected.insert(file.starts_with("etc/") ? file : "usr/" + file);
    EXPECT_EQ(files, expected);

    const auto field = [&](const char* name) {
        const Finished result = RunProgram({"dpkg-deb", "-f", deb, name});
        // Trims trailing newlines. Output made only of newlines gives npos + 1 = 0, which is an
        // empty string.
        return result.out.substr(0, result.out.find_last_not_of('\n') + 1);
    };
    EXPECT_EQ(field("Package"), "proxy-server");
    EXPECT_EQ(field("Version"), "1.2.0");
    EXPECT_EQ(field("Architecture"), "amd64");
    EXPECT_NE(field("Maintainer"), "");
    EXPECT_NE(field("Description"), "");
    // Computed from the libraries the programs link.
    EXPECT_NE(field("Depends").find("libssl3"), std::string::npos) << field("Depends");
    EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << field("Depends");

    TempDir control;
    ASSERT_EQ(RunProgram({"dpkg-deb", "-e", deb, control.Path()}).status, 0);
    EXPECT_EQ(Slurp(control / "conffiles"), "/etc/proxy-server/settings.ini\n");
    // The service is never enabled or started by the package itself.
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        const std::string text = Slurp(control / script);
        // A script missing from the control folder reads as empty and passes this check.
        EXPECT_FALSE(std::regex_search(text, std::regex(R"(systemctl +(enable|start))"))) << script;
    }
}

TEST(PackagingTest, DesktopEntryIsValidAndNamesTheProgramAndIcon) {
    // Read from the source tree, not from an install.
    const std::string entry = std::string(SOURCE_DIR) + "/app/resources/proxy-server.desktop";
    const std::string text = Slurp(entry);
    for (const char* line :
         {"Exec=proxy-server", "Icon=proxy-server", "Type=Application", "Name=Proxy Server"})
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    if (RunProgram({"sh", "-c", "command -v desktop-file-validate"}).status != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed";
    const Finished validate = RunProgram({"desktop-file-validate", entry});
    EXPECT_EQ(validate.status, 0);
    EXPECT_EQ(validate.out, "");
}

// The long options a text names, from lines that start with them (after blanks and roff markup).
std::set<std::string> OptionsIn(const std::string& text, const std::regex& line) {
    std::set<std::string> options;
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);) {
        std::smatch match;
        // Keeps the first capture group of each matching line. The set drops options that are
        // named more than once.
        if (std::regex_search(each, match, line)) options.insert(match[1]);
    }
    return options;
}

TEST(PackagingTest, ManPageNamesExactlyTheOptionsOfHelp) {
    const Finished help = RunProgram({PROXYD_PATH, "--help"});
    ASSERT_EQ(help.status, 0);
    // Help lines must start with exactly two blanks before the option.
    const std::set<std::string> inHelp = OptionsIn(help.out, std::regex(R"(^  (--[a-z0-9-]+))"));
    // The man page spells "-" as "\-"; its options are the ".B" or ".BI" lines after ".TP".
    std::string page = Slurp(std::string(SOURCE_DIR) + "/packaging/proxyd.1");
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    const size_t start = page.find(".SH OPTIONS");
    // If OPTIONS is the last section, end is npos and substr takes the rest of the page.
    const size_t end = page.find(".SH", start + 1);
    ASSERT_NE(start, std::string::npos);
    const std::set<std::string> inPage =
        OptionsIn(page.substr(start, end - start), std::regex(R"(^\.BI? (--[a-z0-9-]+))"));
    // Guards against both sets being empty, which would otherwise make the comparison pass
    // trivially.
    EXPECT_FALSE(inHelp.empty());
    EXPECT_EQ(inPage, inHelp)
        << "every option of proxyd --help is documented in packaging/proxyd.1, and no other";
}

}  // namespace
