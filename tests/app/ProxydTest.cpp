// proxyd end to end: the real executable as a child process, real curl as its client, everything
// on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ProxydProcess.h"
#include "tests/host/LoopbackServers.h"
#include "tests/runtime/AbusivePeer.h"
#include "tests/runtime/TestResolver.h"

namespace {

using abusive_peer::SendUntilRefused;

using namespace proxyd_test;
using testing_loopback::Peer;
using testing_servers::EchoTarget;
using testing_servers::Origin;

// SIGTERM must end the daemon with status 0 after all four kinds of client were served. The stop
// lines must come last, and nothing may appear on standard error.
TEST(ProxydTest, ServesBothProtocolsAndStopsCleanlyOnSigterm) {
    Origin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/a?x=1";
    Running running = StartProxyd();
    ASSERT_TRUE(running.proxyd);
    Proxyd& proxyd = *running.proxyd;

    // The origin is expected to answer "hello". Each curl reaches the same URL through a different
    // protocol path of the daemon.
    EXPECT_EQ(Curl({"--proxy", "http://" + ProxyUrl(running.httpPort), url}), "hello");
    EXPECT_EQ(Curl({"--socks5", ProxyUrl(running.socksPort), url}), "hello");
    EXPECT_EQ(Curl({"--socks4", ProxyUrl(running.socksPort), url}), "hello");
    EXPECT_EQ(Curl({"--socks4a", ProxyUrl(running.socksPort), url}), "hello");
    // There are three SOCKS fetches (SOCKS5, SOCKS4, SOCKS4a) and one HTTP fetch. WaitForLine
    // counts the lines that end with the text, so waiting for these disconnect lines before
    // SIGTERM keeps them ahead of the stop lines checked below.
    ASSERT_TRUE(proxyd.WaitForLine("SOCKS Proxy Client disconnected: 127.0.0.1", 3));
    ASSERT_TRUE(proxyd.WaitForLine("HTTP Proxy Client disconnected: 127.0.0.1", 1));

    proxyd.Signal(SIGTERM);
    EXPECT_EQ(proxyd.Wait(), 0);
    // Messages is read only after Wait has joined the reader threads, so every line the process
    // wrote has been collected.
    const std::vector<std::string> messages = proxyd.Messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0], "HTTP Proxy Server started on port " + std::to_string(running.httpPort));
    EXPECT_EQ(messages[1], "SOCKS Proxy Server started on port " + std::to_string(running.socksPort));
    // Exactly one request line is expected. Only the fetch through the HTTP proxy is logged with
    // its request line, not the three SOCKS fetches of the same URL.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "GET " + url + " HTTP/1.1"), 1);
    // HTTP stops before SOCKS, the same order in which they started at indices 0 and 1.
    EXPECT_EQ(messages[messages.size() - 2], "HTTP Proxy Server stopped");
    EXPECT_EQ(messages.back(), "SOCKS Proxy Server stopped");
    EXPECT_EQ(proxyd.Errors(), "");
}

// One HTTP client stays idle and one SOCKS5 client holds an open tunnel. SIGINT must close both
// before the daemon logs its stop lines.
TEST(ProxydTest, SigintClosesConnectedClientsBeforeTheStopLines) {
    EchoTarget target;
    Running running = StartProxyd();
    ASSERT_TRUE(running.proxyd);
    Proxyd& proxyd = *running.proxyd;
    Peer idleHttp = Peer::ConnectTo(running.httpPort);
    Peer socks = Peer::ConnectTo(running.socksPort);
    // This is a SOCKS5 greeting that offers one method, no authentication. The reply 05 00 means
    // that method was chosen.
    socks.Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(socks.ReceiveExactly(2), std::string("\x05\x00", 2));
    const uint16_t port = target.Port();
    socks.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xff));
    ASSERT_EQ(socks.ReceiveExactly(10).substr(0, 2), std::string("\x05\x00", 2));
    // The SOCKS client is known to be connected from its reply. The idle HTTP client has sent
    // nothing, so only its log line shows it was accepted before the signal.
    ASSERT_TRUE(proxyd.WaitForLine("HTTP Proxy Client connected: 127.0.0.1"));

    proxyd.Signal(SIGINT);
    EXPECT_EQ(proxyd.Wait(), 0);
    // Neither client may receive any data before the daemon closes it.
    EXPECT_EQ(idleHttp.ReceiveAll(), "");
    EXPECT_EQ(socks.ReceiveAll(), "");
    const std::vector<std::string> messages = proxyd.Messages();
    // std::min keeps the iterator from going before begin when fewer than four lines were logged.
    // A shorter tail then fails the comparison.
    const std::vector<std::string> tail(messages.end() - std::min<size_t>(messages.size(), 4),
                                        messages.end());
    // Each service logs its client's disconnect before its own stop line, and HTTP comes before
    // SOCKS.
    const std::vector<std::string> expected = {
        "HTTP Proxy Client disconnected: 127.0.0.1",
        "HTTP Proxy Server stopped",
        "SOCKS Proxy Client disconnected: 127.0.0.1",
        "SOCKS Proxy Server stopped",
    };
    EXPECT_EQ(tail, expected);
}

// Each block starts a fresh daemon, and leaving the block kills it through the Proxyd destructor.
TEST(ProxydTest, ProtocolAndClientOptionsApply) {
    Origin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    {
        Running running = StartProxyd({"--no-socks4"});
        ASSERT_TRUE(running.proxyd);
        int code = 0;
        // With SOCKS4 switched off, curl gets no body and exits non-zero. SOCKS5 on the same port
        // still works.
        EXPECT_EQ(Curl({"--socks4", ProxyUrl(running.socksPort), url}, &code), "");
        EXPECT_NE(code, 0);
        EXPECT_EQ(Curl({"--socks5", ProxyUrl(running.socksPort), url}), "hello");
    }
    {
        Running running = StartProxyd({"--no-socks5", "--allow", "10.0.0.0/8, 127.0.0.0/8"});
        ASSERT_TRUE(running.proxyd);
        int code = 0;
        EXPECT_EQ(Curl({"--socks5", ProxyUrl(running.socksPort), url}, &code), "");
        EXPECT_NE(code, 0);
        EXPECT_EQ(Curl({"--socks4", ProxyUrl(running.socksPort), url}), "hello");
    }
    {
        Running running = StartProxyd({"--allow=192.0.2.0/24"});
        ASSERT_TRUE(running.proxyd);
        int code = 0;
        EXPECT_EQ(Curl({"--proxy", "http://" + ProxyUrl(running.httpPort), url}, &code), "");
        EXPECT_NE(code, 0);
        EXPECT_TRUE(running.proxyd->WaitForLine("HTTP Proxy Client refused: 127.0.0.1"));
    }
}

TEST(ProxydTest, SettingsFileAppliesAndAllowOverridesIt) {
    Origin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    const std::string path = ::testing::TempDir() + "proxyd-settings.ini";
    {
        std::ofstream file(path, std::ios::binary);
        // The file starts with a UTF-8 byte order mark, uses CRLF line ends and has a non-numeric
        // MaxLines. The refusal below shows that AllowedClients still takes effect.
        file << "\xEF\xBB\xBF[Access]\r\nAllowedClients=192.0.2.0/24\r\n[Log]\r\nMaxLines=many\r\n";
    }
    {
        Running running = StartProxyd({"--settings", path});
        ASSERT_TRUE(running.proxyd);
        int code = 0;
        EXPECT_EQ(Curl({"--proxy", "http://" + ProxyUrl(running.httpPort), url}, &code), "");
        EXPECT_NE(code, 0);
        EXPECT_TRUE(running.proxyd->WaitForLine("HTTP Proxy Client refused: 127.0.0.1"));
    }
    {
        // This is the same file plus --allow. The command-line list takes the place of the file's
        // list, so loopback is let in.
        Running running = StartProxyd({"--settings", path, "--allow", "127.0.0.0/8"});
        ASSERT_TRUE(running.proxyd);
        EXPECT_EQ(Curl({"--proxy", "http://" + ProxyUrl(running.httpPort), url}), "hello");
    }
    std::remove(path.c_str());
}

TEST(ProxydTest, SettingsFilePortsAndSwitchesWithTheCommandLineWinning) {
    Origin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    const std::string path = ::testing::TempDir() + "proxyd-ports.ini";
    // The port was free a moment ago. Unlike StartProxyd, nothing here tries again if another
    // program takes it.
    const uint16_t filePort = FreePort();
    {
        std::ofstream file(path, std::ios::binary);
        file << "[HTTP]\nPort=" << filePort << "\n[SOCKS]\nEnabled=OFF\n";
    }
    {
        // Proxyd is started directly because StartProxyd waits for a SOCKS start line and picks
        // its own ports. With SOCKS disabled in the file, that line never comes.
        Proxyd proxyd({"--settings", path});
        ASSERT_TRUE(proxyd.WaitForLine("HTTP Proxy Server started on port " + std::to_string(filePort)));
        EXPECT_EQ(Curl({"--proxy", "http://" + ProxyUrl(filePort), url}), "hello");
        proxyd.Signal(SIGTERM);
        EXPECT_EQ(proxyd.Wait(), 0);
        const std::vector<std::string> messages = proxyd.Messages();
        // No SOCKS server line may appear at all, neither started nor stopped, because Enabled=OFF
        // keeps that service from running.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("SOCKS Proxy Server"); }),
                  0);
    }
    {
        const uint16_t optionPort = FreePort();
        // --http-port comes before --settings here, yet the start line must show optionPort. The
        // command line wins regardless of the order of the options.
        Proxyd proxyd({"--http-port", std::to_string(optionPort), "--settings", path});
        ASSERT_TRUE(proxyd.WaitForLine("HTTP Proxy Server started on port " + std::to_string(optionPort)));
        proxyd.Signal(SIGTERM);
        EXPECT_EQ(proxyd.Wait(), 0);
    }
    std::remove(path.c_str());
}

TEST(ProxydTest, CheckConfigReportsTheFirstProblemWithItsLine) {
    // The shipped settings file must pass, printing its path followed by ": OK" on standard output
    // and exiting with status 0.
    const Finished good = RunToEnd({PROXYD_PATH, "--check-config", SHIPPED_SETTINGS});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, std::string(SHIPPED_SETTINGS) + ": OK\n");

    const std::string path = ::testing::TempDir() + "proxyd-bad.ini";
    {
        std::ofstream file(path, std::ios::binary);
        // The file has two problems: Port is set twice in [HTTP], and [SOCKS] gives Port a
        // non-number. Only the first problem, the repeat, is expected in the report. The report
        // names where the repeat is and where the earlier value that counts was set.
        file << "[HTTP]\nPort=8080\nPort=8081\n[SOCKS]\nPort=x\n";
    }
    // This uses the "=" form of --check-config. A failed check prints nothing on standard output
    // and exits with 1.
    const Finished bad = RunToEnd({PROXYD_PATH, "--check-config=" + path});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, path + ":3: 'Port' in [HTTP] is set again (line 2 sets it; that value counts)\n");
    std::remove(path.c_str());

    // An unreadable file is reported as such, also with status 1.
    const Finished missing = RunToEnd({PROXYD_PATH, "--check-config", "/nonexistent/settings.ini"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "/nonexistent/settings.ini: cannot read the file\n");
}

// This test needs IPv6 on loopback. With --ipv6 both services also listen on ::1, and each request
// crosses between IPv4 and IPv6 on the client side or the destination side.
TEST(ProxydTest, CurlReachesIPv6DestinationsAndTheIPv6Listener) {
    SKIP_WITHOUT_IPV6_LOOPBACK();
    Origin origin6("::1");
    Origin origin4;
    const std::string url6 = "http://[::1]:" + std::to_string(origin6.Port()) + "/";
    const std::string url4 = "http://127.0.0.1:" + std::to_string(origin4.Port()) + "/";
    Running running = StartProxyd({"--ipv6"});
    ASSERT_TRUE(running.proxyd);
    const std::string http4 = "http://" + ProxyUrl(running.httpPort);
    const std::string http6 = "http://[::1]:" + std::to_string(running.httpPort);
    const std::string socks4 = ProxyUrl(running.socksPort);
    const std::string socks6 = "[::1]:" + std::to_string(running.socksPort);
    const std::vector<std::vector<std::string>> requests = {
        {"--proxy", http4, url6},                   // forwarding to an IPv6 literal
        {"--proxy", http4, "--proxytunnel", url6},  // CONNECT [::1]:port
        {"--socks5", socks4, url6},                 // SOCKS5 ATYP 4
        {"--socks5-hostname", socks4, url6},
        {"--proxy", http6, url4},  // the IPv6 listener, both services
        {"--proxy", http6, "--proxytunnel", url6},
        {"--socks5", socks6, url4},
        {"--socks5-hostname", socks6, url6},
    };
    for (const std::vector<std::string>& request : requests) {
        int code = -1;
        // The streamed text names the proxy option and the URL of a failing request.
        EXPECT_EQ(Curl(request, &code), "hello") << request[0] << " " << request[1] << " " << request.back();
        EXPECT_EQ(code, 0);
    }
    // Two requests reach the HTTP listener over ::1 and two reach the SOCKS listener over ::1.
    // That gives at least two disconnect lines from ::1 for each service.
    EXPECT_TRUE(running.proxyd->WaitForLine("HTTP Proxy Client disconnected: ::1", 2));
    EXPECT_TRUE(running.proxyd->WaitForLine("SOCKS Proxy Client disconnected: ::1", 2));
}

TEST(ProxydTest, AServiceThatCannotStartIsReportedAndTheOtherStopped) {
    testing_servers::EchoTarget holder;  // keeps a port busy
    const uint16_t busy = holder.Port();
    // StartProxyd would retry with new ports and wait for a SOCKS start line, so Proxyd is used
    // directly. The SOCKS port is held by EchoTarget, so its bind fails after HTTP has already
    // started on a free port.
    Proxyd proxyd({"--http-port", std::to_string(FreePort()), "--socks-port", std::to_string(busy)});
    // No signal is sent, so the daemon must exit on its own when a service cannot bind.
    const int status = proxyd.Wait();
    EXPECT_NE(status, 0);
    EXPECT_EQ(proxyd.Errors(), "Could not bind socket. Address and port are already in use.\n");
    const std::vector<std::string> messages = proxyd.Messages();
    // Exactly two lines are expected: HTTP started, then HTTP stopped because SOCKS failed. A
    // SOCKS start line would make three.
    ASSERT_EQ(messages.size(), 2u);
    // rfind at position 0 checks only the prefix, because the free HTTP port was never stored.
    EXPECT_EQ(messages[0].rfind("HTTP Proxy Server started on port ", 0), 0u);
    EXPECT_EQ(messages[1], "HTTP Proxy Server stopped");
}

TEST(ProxydTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inOutput;  // expected in standard output (status 0) or standard error
    };
    // Status 2 marks a malformed command line, 1 a file that cannot be read, and 0 help and
    // version.
    const Case cases[] = {
        {{"--help"}, 0, "--http-port N"},
        {{"--version"}, 0, "proxyd 1.2"},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--http-port", "70000"}, 2, "invalid port '70000' for --http-port"},
        {{"--socks-port=abc"}, 2, "invalid port 'abc' for --socks-port"},
        {{"--http-port"}, 2, "needs a value"},
        {{"--no-http", "--no-socks"}, 2, "nothing to run"},
        {{"--no-http=yes"}, 2, "takes no value"},
        {{"--allow", "10.0.0.0/33"}, 2, "10.0.0.0/33"},
        {{"--settings", "/nonexistent/settings.ini"}, 1, "cannot read the settings file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), PROXYD_PATH);
        // Failures are tagged with the last argument, for example "70000" or "--bogus".
        SCOPED_TRACE(args.back());
        const Finished result = RunToEnd(args);
        EXPECT_EQ(result.status, c.status);
        // Successful runs are checked on standard output and failing ones on standard error.
        const std::string& text = c.status == 0 ? result.out : result.err;
        EXPECT_NE(text.find(c.inOutput), std::string::npos) << text;
    }
}

TEST(ProxydTest, LoginsFromAUsersFileAndTheCommandLine) {
    // --hash-password reads the password from standard input and prints the users-file line.
    const Finished hashed = RunToEnd({PROXYD_PATH, "--hash-password", "ann"}, "first-pw\n");
    // The password is fed on standard input with a trailing newline. The printed line must start
    // with the user name and a pbkdf2-sha256 hash, and it must not contain the password.
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    EXPECT_TRUE(hashed.out.starts_with("ann:pbkdf2-sha256$")) << hashed.out;
    EXPECT_EQ(hashed.out.find("first-pw"), std::string::npos);
    const std::string users = ::testing::TempDir() + "proxyd-users";
    {
        std::ofstream file(users, std::ios::binary);
        // A comment line comes ahead of the hashed line, and ann's login must still be read from
        // the file.
        file << "# logins\n" << hashed.out;
    }

    Origin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    // Logins come from both sources at once: ann from the file and bob from --user.
    Running running = StartProxyd({"--users", users, "--user", "bob:second-pw"});
    ASSERT_TRUE(running.proxyd);
    const std::string http = ProxyUrl(running.httpPort);
    const std::string socks = ProxyUrl(running.socksPort);
    EXPECT_EQ(Curl({"--proxy", "http://ann:first-pw@" + http, url}), "hello");
    EXPECT_EQ(Curl({"--proxy", "http://bob:second-pw@" + http, url}), "hello");
    // Here a known user sends another user's password. -w prints the status code, 407, and the
    // body stays empty.
    EXPECT_EQ(Curl({"--proxy", "http://ann:second-pw@" + http, "-w", "%{http_code}", url}), "407");
    EXPECT_EQ(Curl({"--socks5", "bob:second-pw@" + socks, url}), "hello");
    int code = 0;
    // A wrong password over SOCKS5 makes curl fail with a non-zero exit.
    EXPECT_EQ(Curl({"--socks5", "bob:first-pw@" + socks, url}, &code), "");
    EXPECT_NE(code, 0);
    // With logins on, SOCKS4 must be turned away, since it has no password exchange.
    EXPECT_EQ(Curl({"--socks4", socks, url}, &code), "");
    EXPECT_NE(code, 0);
    // This password appears only inside a header value of a request without credentials. The
    // request must fail, and the log check below makes sure the text is not echoed.
    EXPECT_EQ(Curl({"--proxy", "http://" + http, url, "-H", "X: http://ann:first-pw@x/"}, &code), "");

    running.proxyd->Signal(SIGTERM);
    EXPECT_EQ(running.proxyd->Wait(), 0);
    // No log line may carry either password, whichever way it was sent.
    for (const std::string& message : running.proxyd->Messages()) {
        EXPECT_EQ(message.find("first-pw"), std::string::npos) << message;
        EXPECT_EQ(message.find("second-pw"), std::string::npos) << message;
    }
    EXPECT_EQ(running.proxyd->Errors(), "");
    std::remove(users.c_str());

    const Finished badUsers = RunToEnd({PROXYD_PATH, "--users", "/nonexistent/users"});
    EXPECT_EQ(badUsers.status, 1);
    EXPECT_NE(badUsers.err.find("cannot read the users file"), std::string::npos) << badUsers.err;
    // A --user value without a colon is a command-line error, status 2.
    const Finished badUser = RunToEnd({PROXYD_PATH, "--user", "no-colon"});
    EXPECT_EQ(badUser.status, 2);
}

TEST(ProxydTest, ControlCharactersFromClientsArePrintedEscaped) {
    Running running = StartProxyd();
    ASSERT_TRUE(running.proxyd);
    Peer client = Peer::ConnectTo(running.httpPort);
    // The request line carries ESC, BEL and CR bytes and a backslash. The first three bytes the
    // client receives must be "400".
    client.Send("OPTIONS \x1b[2J\x1b]0;x\x07\rforged\\ HTTP/1.1\r\n");
    EXPECT_EQ(client.ReceiveExactly(3), "400");
    // Each control byte is expected as \x followed by two upper-case hex digits (ESC as \x1B, CR
    // as \x0D), and a backslash is doubled. This keeps the logged request on one line of plain
    // text.
    EXPECT_TRUE(running.proxyd->WaitForLine("OPTIONS \\x1B[2J\\x1B]0;x\\x07\\x0Dforged\\\\ HTTP/1.1"));
}

TEST(ProxydTest, SighupReloadsClientsAndLoginsAndKeepsConnections) {
    Origin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    const std::string path = ::testing::TempDir() + "proxyd-reload.ini";
    const std::string users = ::testing::TempDir() + "proxyd-reload-users";
    // The lambda truncates and rewrites the settings file before each reload.
    const auto writeSettings = [&](const std::string& text) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    };
    writeSettings("[Access]\nAllowedClients=127.0.0.0/8\n");
    Running running = StartProxyd({"--settings", path});
    ASSERT_TRUE(running.proxyd);
    Proxyd& proxyd = *running.proxyd;
    const std::string http = ProxyUrl(running.httpPort);
    // A client served before the reload, still waiting to send its request.
    Peer early = Peer::ConnectTo(running.httpPort);
    // The early client is accepted under the first allow list and sends nothing until after the
    // reload.
    ASSERT_TRUE(proxyd.WaitForLine("HTTP Proxy Client connected: 127.0.0.1"));

    writeSettings("[Access]\nAllowedClients=192.0.2.0/24\n");
    proxyd.Signal(SIGHUP);
    // The reload is confirmed by its log line before any new client is tried.
    ASSERT_TRUE(proxyd.WaitForLine("Settings reloaded: logins off; allowed clients 192.0.2.0/24"));
    int code = 0;
    EXPECT_EQ(Curl({"--proxy", "http://" + http, url}, &code), "");
    EXPECT_NE(code, 0);
    EXPECT_TRUE(proxyd.WaitForLine("HTTP Proxy Client refused: 127.0.0.1"));
    // The early client goes on as if nothing happened.
    early.Send("GET " + url + " HTTP/1.0\r\n\r\n");
    // The early connection was accepted before the reload, and its request must still be served.
    EXPECT_NE(early.ReceiveAll().find("hello"), std::string::npos);

    // A file that cannot be read changes nothing.
    std::remove(path.c_str());
    // With the file removed, this SIGHUP must fail. The daemon logs the reason together with the
    // path.
    proxyd.Signal(SIGHUP);
    ASSERT_TRUE(proxyd.WaitForLine("Settings not reloaded: cannot read the settings file " + path));

    // Logins switched on by a reload.
    const Finished hashed = RunToEnd({PROXYD_PATH, "--hash-password", "ann"}, "reload-pw\n");
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    {
        std::ofstream file(users, std::ios::binary);
        file << hashed.out;
    }
    // A single address without a prefix length is reported as /32. The users file holds one hashed
    // login.
    writeSettings("[Access]\nAllowedClients=127.0.0.1\n[Logins]\nUsersFile=" + users + "\n");
    proxyd.Signal(SIGHUP);
    ASSERT_TRUE(proxyd.WaitForLine("Settings reloaded: logins on (1 users); allowed clients 127.0.0.1/32"));
    // Without credentials the HTTP proxy now answers 407. The same login then works over both HTTP
    // and SOCKS5.
    EXPECT_EQ(Curl({"--proxy", "http://" + http, "-w", "%{http_code}", url}), "407");
    EXPECT_EQ(Curl({"--proxy", "http://ann:reload-pw@" + http, url}), "hello");
    EXPECT_EQ(Curl({"--socks5", "ann:reload-pw@" + ProxyUrl(running.socksPort), url}), "hello");

    proxyd.Signal(SIGTERM);
    EXPECT_EQ(proxyd.Wait(), 0);
    std::remove(path.c_str());
    std::remove(users.c_str());
}

// Resident memory of a process in KiB, from /proc.
long ResidentKiB(pid_t pid) {
    // A status line looks like "VmRSS:     5120 kB". After the six-character prefix, stol skips
    // the spaces and stops at " kB", giving 5120. The function returns -1 when there is no such
    // line, for example when the process is gone.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(ProxydTest, HeaderBombsLeaveTheDaemonsMemoryWhereItWas) {
    // The field report: a request line, then header lines without end, grew the daemon by as much
    // as was sent. Now each such client is cut off at its limit and the memory stays put.
    Running running = StartProxyd();
    ASSERT_TRUE(running.proxyd);
    // Resident memory right after start serves as the baseline.
    const long before = ResidentKiB(running.proxyd->Pid());
    ASSERT_GT(before, 0);
    // 256u << 20 is 268435456 bytes, or 256 MiB, for each client.
    const size_t limit = 256u << 20;  // far beyond what any limit or socket buffer takes
    // Each header line is 1010 bytes long: "X-Bomb: " (8), 1000 'b' characters and CRLF (2).
    const std::string line = "X-Bomb: " + std::string(1000, 'b') + "\r\n";
    for (int round = 0; round < 4; ++round) {
        Peer http = Peer::ConnectTo(running.httpPort);
        const long long httpSent =
            SendUntilRefused(http.Fd(), "GET http://127.0.0.1:9/ HTTP/1.1\r\n", line, limit, 20);
        ASSERT_GE(httpSent, 0) << "the HTTP proxy stopped reading without closing";
        EXPECT_LT(static_cast<size_t>(httpSent), limit);
        Peer socks = Peer::ConnectTo(running.socksPort);
        const long long socksSent =
            SendUntilRefused(socks.Fd(), std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8),
                             std::string(4096, 'u'), limit, 20);
        ASSERT_GE(socksSent, 0) << "the SOCKS proxy stopped reading without closing";
        EXPECT_LT(static_cast<size_t>(socksSent), limit);
    }
    const long after = ResidentKiB(running.proxyd->Pid());
    // After four rounds of two such clients, resident memory may have grown by less than 16 MiB
    // (16384 KiB).
    EXPECT_LT(after - before, 16 * 1024) << "resident KiB before " << before << ", after " << after;
}

}  // namespace
