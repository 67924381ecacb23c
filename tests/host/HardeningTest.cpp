// The service host's protections end to end on loopback: logins on both services with real
// clients (curl, PySocks), no secret in the log, the per-service connection cap, and loopback
// destinations refused to clients that are not on loopback (in a network namespace of the test's
// own, where such a client can exist without leaving the machine).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/ServiceHost.h"
#include "runtime/AddressRules.h"
#include "tests/host/HostLogWatch.h"
#include "tests/host/LoopbackServers.h"
#include "tests/runtime/Loopback.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

using testing_host::CountOf;
using testing_host::Lines;
using testing_host::LogWatcher;
using testing_loopback::Peer;
using testing_servers::EchoTarget;
using testing_servers::LoopbackServer;

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "s3cret-Pw";
constexpr const char* kPasswordBase64 = "YW5uOnMzY3JldC1Qdw==";  // "ann:s3cret-Pw"

std::string PortBytes(uint16_t port) {
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// An HTTP origin that remembers each request head and answers "hello".
// The recorded heads live in a base built before the server's thread starts using them.
struct RecordedHeads {
    std::mutex headsMutex_;
    std::vector<std::string> heads_;
};

class RecordingOrigin : private RecordedHeads, public LoopbackServer {
  public:
    RecordingOrigin()
        : LoopbackServer([this](Peer& peer) {
              std::string request;
              char c;
              while (request.find("\r\n\r\n") == std::string::npos && ::recv(peer.Fd(), &c, 1, 0) == 1)
                  request += c;
              {
                  std::lock_guard lock(headsMutex_);
                  heads_.push_back(request);
              }
              peer.Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
          }) {}
    std::vector<std::string> Heads() {
        std::lock_guard lock(headsMutex_);
        return heads_;
    }
};

class HostFixture : public ::testing::Test {
  protected:
    explicit HostFixture(THostSettings settings) : host(std::move(settings), &watcher) {
        host.SetHttpPortText("0");
        host.SetSocksPortText("0");
        host.ButtonHttpClick();
        host.Button3Click();
    }
    bool WaitForLine(const std::string& line, size_t times = 1) {
        return watcher.WaitUntil([&] { return CountOf(Lines(host), line) >= times; });
    }
    std::string Http() { return "127.0.0.1:" + std::to_string(host.HttpBoundPort()); }
    std::string Socks() { return "127.0.0.1:" + std::to_string(host.SocksBoundPort()); }

    LogWatcher watcher;
    TServiceHost host;
};

THostSettings WithLogins() {
    THostSettings settings;
    settings.Logins.AddPassword(kUser, kPassword, 1000);
    return settings;
}

class LoginTest : public HostFixture {
  protected:
    LoginTest() : HostFixture(WithLogins()) {}
    ~LoginTest() override {
        // Nothing of the password, in clear or encoded, in any line logged.
        host.ButtonHttpClick();
        host.Button3Click();
        for (const std::string& line : Lines(host)) {
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(kPasswordBase64), std::string::npos) << line;
        }
    }
};

sockstest::ProcessResult Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "20", "--noproxy", ""});
    return sockstest::RunProcess(args);
}

TEST_F(LoginTest, HttpClientsLogInWithBasicCredentials) {
    RecordingOrigin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/a";
    const std::string good = std::string("http://") + kUser + ":" + kPassword + "@" + Http();
    struct Case {
        const char* comment;
        std::string proxy;
        std::string output;
    };
    const Case cases[] = {
        {"right login", good, "hello200"},
        {"wrong password", "http://ann:wrong@" + Http(), "407"},
        {"unknown user", std::string("http://bob:") + kPassword + "@" + Http(), "407"},
        {"no login", "http://" + Http(), "407"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        const auto result = Curl({"-x", c.proxy, "-w", "%{http_code}", url});
        EXPECT_EQ(result.Output, c.output) << result.Errors;
    }
    // The credentials are the proxy's: the origin never sees them.
    const std::vector<std::string> heads = origin.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos) << heads[0];

    // The same through a tunnel: curl's CONNECT carries the login too.
    const auto tunnelled = Curl({"-x", good, "-p", "-w", "%{http_code}", url});
    EXPECT_EQ(tunnelled.Output, "hello200") << tunnelled.Errors;
    const auto refused = Curl({"-x", "http://ann:wrong@" + Http(), "-p", url});
    EXPECT_NE(refused.ExitCode, 0);
    EXPECT_NE(refused.Errors.find("407"), std::string::npos) << refused.Errors;
}

TEST_F(LoginTest, TheRefusalNamesTheRealmAndTheRequestLineIsLoggedMasked) {
    Peer client = Peer::ConnectTo(host.HttpBoundPort());
    client.Send(std::string("GET http://ann:") + kPassword + "@127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReceiveAll(),
              "HTTP/1.0 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"Proxy Server\"\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(WaitForLine("GET http://ann:***@127.0.0.1:9/ HTTP/1.1"));

    // Header lines that follow a line which was no request are logged as lines of their own.
    Peer other = Peer::ConnectTo(host.HttpBoundPort());
    other.Send(std::string("OPTIONS * HTTP/1.1\r\nProxy-Authorization: Basic ") + kPasswordBase64 + "\r\n");
    EXPECT_TRUE(WaitForLine("Proxy-Authorization: Basic ***"));
}

TEST_F(LoginTest, SocksClientsLogInWithMethodTwo) {
    RecordingOrigin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    const auto good = Curl({"--socks5", std::string(kUser) + ":" + kPassword + "@" + Socks(), url});
    EXPECT_EQ(good.Output, "hello") << good.Errors;
    const auto wrong = Curl({"--socks5", "ann:wrong@" + Socks(), url});
    EXPECT_NE(wrong.ExitCode, 0);
    const auto none = Curl({"--socks5", Socks(), url});
    EXPECT_NE(none.ExitCode, 0);

    const std::string script =
        "import socks, sys\n"
        "def fetch(user, password):\n"
        "    s = socks.socksocket()\n"
        "    s.settimeout(20)\n"
        "    s.set_proxy(socks.SOCKS5, '127.0.0.1', " +
        std::to_string(host.SocksBoundPort()) +
        ",\n"
        "                username=user, password=password)\n"
        "    try:\n"
        "        s.connect(('127.0.0.1', " +
        std::to_string(origin.Port()) +
        "))\n"
        "    except socks.ProxyError as e:\n"
        "        return 'refused'\n"
        "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
        "    data = b''\n"
        "    while True:\n"
        "        chunk = s.recv(4096)\n"
        "        if not chunk: break\n"
        "        data += chunk\n"
        "    return data.split(b'\\r\\n\\r\\n', 1)[1].decode()\n"
        "print(fetch('ann', '" +
        kPassword + "'), fetch('ann', 'nope'), fetch('eve', '" + kPassword + "'))\n";
    const auto py = sockstest::RunProcess({"/usr/bin/python3", "-c", script});
    EXPECT_EQ(py.Output, "hello refused refused\n") << py.Errors;
}

TEST_F(LoginTest, Socks4IsRefusedWith91AndSocks5WithoutMethodTwoWithFF) {
    EchoTarget target;
    Peer socks4 = Peer::ConnectTo(host.SocksBoundPort());
    socks4.Send(std::string("\x04\x01", 2) + PortBytes(target.Port()) +
                std::string("\x7f\x00\x00\x01"
                            "ann\x00",
                            8));
    EXPECT_EQ(socks4.ReceiveAll(), std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));

    Peer socks5 = Peer::ConnectTo(host.SocksBoundPort());
    socks5.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(socks5.ReceiveAll(), std::string("\x05\xff", 2));
}

class ConnectionCapTest : public HostFixture {
  protected:
    static THostSettings Capped() {
        THostSettings settings;
        settings.MaxHttpConnections = 2;
        settings.MaxSocksConnections = 1;
        return settings;
    }
    ConnectionCapTest() : HostFixture(Capped()) {}
};

TEST_F(ConnectionCapTest, ClientsPastTheCapAreRefusedAtOnceAndLogged) {
    RecordingOrigin origin;
    // Held open, silent: they count against the caps.
    Peer held1 = Peer::ConnectTo(host.HttpBoundPort());
    Peer held2 = Peer::ConnectTo(host.HttpBoundPort());
    Peer held3 = Peer::ConnectTo(host.SocksBoundPort());
    ASSERT_TRUE(WaitForLine("HTTP Proxy Client connected: 127.0.0.1", 2));
    ASSERT_TRUE(WaitForLine("SOCKS Proxy Client connected: 127.0.0.1", 1));

    Peer overHttp = Peer::ConnectTo(host.HttpBoundPort());
    EXPECT_EQ(overHttp.ReceiveAll(), "");
    Peer overSocks = Peer::ConnectTo(host.SocksBoundPort());
    EXPECT_EQ(overSocks.ReceiveAll(), "");
    EXPECT_TRUE(WaitForLine("HTTP Proxy Client refused (connection limit reached): 127.0.0.1"));
    EXPECT_TRUE(WaitForLine("SOCKS Proxy Client refused (connection limit reached): 127.0.0.1"));

    // A place that frees up is taken again. The count drops just after the disconnect line, when the
    // connection's thread hands its record back, so that moment is awaited (bounded).
    held1.Close();
    ASSERT_TRUE(WaitForLine("HTTP Proxy Client disconnected: 127.0.0.1"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host.IdHTTPProxyServer1().ConnectionCount() >= 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    Peer client = Peer::ConnectTo(host.HttpBoundPort());
    client.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.ReceiveAll().ends_with("hello"));
    EXPECT_EQ(CountOf(Lines(host), "HTTP Proxy Client connected: 127.0.0.1"), 3u);
}

// --- loopback destinations, in a network namespace ---------------------------------------------

constexpr const char* kLanAddress = "10.77.0.1";

// Gives the namespace's loopback interface a second, non-loopback address, and brings it up.
bool SetUpNamespaceLoopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, kLanAddress, &address->sin_addr);
    ok = ok && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
    ::close(fd);
    return ok;
}

bool EnterNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    // Not privileged: a user namespace of our own makes us root inside it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return true;
}

// What a client from `from` gets for a GET through the proxy at `proxyPort` to `url`.
std::string GetThrough(uint16_t proxyPort, const char* from, const std::string& url) {
    Peer client = Peer::ConnectTo(proxyPort, "127.0.0.1", from);
    client.Send("GET " + url + " HTTP/1.1\r\n\r\n");
    return client.ReceiveAll();
}

// The checks, in the child process inside its namespace. Returns 0 when all hold, else the number
// of the first check that failed; 77 when no namespace could be made.
int RunDestinationChecks() {
    if (!EnterNetworkNamespace() || !SetUpNamespaceLoopback()) return 77;
    int step = 0;
    try {
        TServiceHost host(THostSettings{}, nullptr);  // default clients: loopback and private networks
        host.SetHttpPortText("0");
        host.SetSocksPortText("0");
        host.ButtonHttpClick();
        host.Button3Click();
        const uint16_t http = host.HttpBoundPort();
        const uint16_t socks = host.SocksBoundPort();
        testing_servers::Origin loopbackOrigin;
        EchoTarget echo;
        const std::string loopbackUrl = "http://127.0.0.1:" + std::to_string(loopbackOrigin.Port()) + "/";

        // 1, 2: the forwarder, by address and by a name that resolves to loopback.
        ++step;
        if (GetThrough(http, kLanAddress, loopbackUrl) != "") return step;
        ++step;
        if (GetThrough(http, kLanAddress,
                       "http://localhost:" + std::to_string(loopbackOrigin.Port()) + "/") != "")
            return step;
        // 3: another loopback address and the IPv4-mapped form are loopback too.
        ++step;
        if (GetThrough(http, kLanAddress,
                       "http://127.0.0.2:" + std::to_string(loopbackOrigin.Port()) + "/") != "")
            return step;
        // 4: a client on loopback keeps the right.
        ++step;
        if (!GetThrough(http, "127.0.0.1", loopbackUrl).ends_with("hello")) return step;
        // 5: the tunnel closes without its "200" lines.
        ++step;
        {
            Peer client = Peer::ConnectTo(http, "127.0.0.1", kLanAddress);
            client.Send("CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\n");
            if (client.ReceiveAll() != "") return step;
        }
        // 6, 7: SOCKS4 answers 91, SOCKS5 answers 2.
        ++step;
        {
            Peer client = Peer::ConnectTo(socks, "127.0.0.1", kLanAddress);
            client.Send(std::string("\x04\x01", 2) + PortBytes(echo.Port()) +
                        std::string("\x7f\x00\x00\x01\x00", 5));
            if (client.ReceiveAll() != std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)) return step;
        }
        ++step;
        {
            Peer client = Peer::ConnectTo(socks, "127.0.0.1", kLanAddress);
            client.Send(std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03\x09localhost", 14) +
                        PortBytes(echo.Port()));
            const std::string reply = client.ReceiveAll();
            if (reply != std::string("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12)) return step;
        }
        // 8: a destination that is not loopback is reached from the same client.
        ++step;
        {
            const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            ::inet_pton(AF_INET, kLanAddress, &address.sin_addr);
            socklen_t length = sizeof address;
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 1) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                return step;
            std::thread answer([listener] {
                Peer peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                char buffer[512];
                ::recv(peer.Fd(), buffer, sizeof buffer, 0);
                peer.Send("HTTP/1.0 200 OK\r\n\r\nlan");
            });
            const std::string got = GetThrough(
                http, kLanAddress,
                std::string("http://") + kLanAddress + ":" + std::to_string(ntohs(address.sin_port)) + "/");
            answer.join();
            ::close(listener);
            if (!got.ends_with("lan")) return step;
        }
        host.ButtonHttpClick();
        host.Button3Click();
    } catch (...) {
        return 50 + step;
    }
    return 0;
}

TEST(DestinationTest, LoopbackDestinationsAreRefusedToClientsNotOnLoopback) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);  // a hang in the child ends it rather than the suite
        ::_exit(RunDestinationChecks());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the checks were killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check number " << WEXITSTATUS(status) % 50 << " failed";
}

TEST(DestinationTest, WhichAddressesAreLoopback) {
    struct Case {
        const char* client;
        const char* destination;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.0.5", "127.0.0.1", false},  {"10.0.0.5", "127.255.255.254", false},
        {"10.0.0.5", "::1", false},        {"10.0.0.5", "::ffff:127.0.0.1", false},
        {"10.0.0.5", "10.0.0.1", true},    {"10.0.0.5", "::ffff:10.0.0.1", true},
        {"10.0.0.5", "128.0.0.1", true},   {"127.0.0.1", "127.0.0.1", true},
        {"127.9.9.9", "::1", true},        {"::1", "127.0.0.1", true},
        {"::ffff:127.0.0.1", "::1", true}, {"fe80::1", "::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DestinationAllowed(c.client, c.destination), c.allowed)
            << c.client << " -> " << c.destination;
    }
}

}  // namespace
