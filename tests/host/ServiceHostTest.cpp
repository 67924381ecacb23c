/*
 * Drives TServiceHost through its button and checkbox handlers. It starts the HTTP and SOCKS
 * proxies on ports the system chooses, talks to them over loopback sockets, then checks what
 * clients receive and which log lines appear. The fixture passes a LogWatcher as the host's log
 * sink, so WaitForLine can block for up to 20 seconds while sessions log from their own threads.
 * Origin and EchoTarget give the proxies loopback destinations. The watcher is declared before the
 * host, so the host is destroyed first and the watcher outlives every notification the host sends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/ServiceHost.h"
#include "tests/host/HostLogWatch.h"
#include "tests/host/LoopbackServers.h"
#include "tests/runtime/Loopback.h"
#include "tests/runtime/TestResolver.h"
#include "tls/SSLExceptions.h"

namespace {

using testing_host::CountOf;
using testing_host::Lines;
using testing_host::LogWatcher;
using testing_loopback::Peer;
using testing_servers::EchoTarget;
using testing_servers::Origin;

// Default-constructed settings, used by every fixture test except AccessControlTest.
THostSettings DefaultSettings() {
    return THostSettings{};
}

class ServiceHostTest : public ::testing::Test {
  protected:
    // With port text "0", each start binds a port the system chooses. HttpBoundPort and
    // SocksBoundPort read that port back, while the log still says port 0.
    explicit ServiceHostTest(THostSettings settings = DefaultSettings())
        : host(std::move(settings), &watcher) {
        host.SetHttpPortText("0");
        host.SetSocksPortText("0");
    }

    // The whole log is counted again on each wake, so `times` counts repeated lines, for example
    // three identical connect lines for three clients.
    bool WaitForLine(const std::string& line, size_t times = 1) {
        return watcher.WaitUntil([&] { return CountOf(Lines(host), line) >= times; });
    }

    LogWatcher watcher;
    TServiceHost host;
};

// Sends an absolute-form GET through the proxy and reads until the proxy closes. `from`, when
// given, is passed to Peer::ConnectTo as the client's source address, such as 127.0.0.2.
std::string HttpGet(uint16_t proxyPort, uint16_t originPort, const char* from = nullptr) {
    Peer client = Peer::ConnectTo(proxyPort, "127.0.0.1", from);
    client.Send("GET http://127.0.0.1:" + std::to_string(originPort) +
                "/a?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
    return client.ReceiveAll();
}

std::string PortBytes(uint16_t port) {
    // High byte first, so 1080 gives the two bytes 0x04 and 0x38.
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// A SOCKS4 CONNECT to 127.0.0.1:port; returns the client with the 8-byte reply read, or the bytes
// the server sent before closing.
Peer Socks4Connect(uint16_t socksPort, uint16_t targetPort, std::string& reply) {
    Peer client = Peer::ConnectTo(socksPort);
    client.Send(std::string("\x04\x01", 2) + PortBytes(targetPort) +
                std::string("\x7f\x00\x00\x01user\x00", 9));
    reply = client.ReceiveExactly(8);
    return client;
}

Peer Socks5Connect(uint16_t socksPort, uint16_t targetPort, std::string& reply) {
    Peer client = Peer::ConnectTo(socksPort);
    // A SOCKS5 greeting offering one method, no authentication. If the server does not answer with
    // that method, the client is returned before any request.
    client.Send(std::string("\x05\x01\x00", 3));
    reply = client.ReceiveExactly(2);
    if (reply != std::string("\x05\x00", 2)) return client;
    client.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + PortBytes(targetPort));
    reply = client.ReceiveExactly(10);
    return client;
}

TEST_F(ServiceHostTest, StoppingWithThreeClientsLogsEachDisconnectBeforeTheStopLine) {
    host.ButtonHttpClick();
    ASSERT_EQ(host.ButtonHttpCaption(), "Stop");
    std::vector<Peer> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(Peer::ConnectTo(host.HttpBoundPort()));
    // All three sessions must have logged their connect before the stop, so the stop meets three
    // live clients.
    ASSERT_TRUE(WaitForLine("HTTP Proxy Client connected: 127.0.0.1", 3));

    host.ButtonHttpClick();
    EXPECT_EQ(host.ButtonHttpCaption(), "Start");
    // The vectors are compared whole, so the order counts: the stop must log every disconnect
    // before the "stopped" line.
    const std::vector<std::string> expected = {
        "HTTP Proxy Server started on port 0",       "HTTP Proxy Client connected: 127.0.0.1",
        "HTTP Proxy Client connected: 127.0.0.1",    "HTTP Proxy Client connected: 127.0.0.1",
        "HTTP Proxy Client disconnected: 127.0.0.1", "HTTP Proxy Client disconnected: 127.0.0.1",
        "HTTP Proxy Client disconnected: 127.0.0.1", "HTTP Proxy Server stopped",
    };
    EXPECT_EQ(Lines(host), expected);
    for (Peer& client : clients) EXPECT_EQ(client.ReceiveAll(), "");  // closed without a byte
}

TEST_F(ServiceHostTest, StartingSocksOnThePortHttpListensOnFailsAndLogsNothing) {
    host.ButtonHttpClick();
    const uint16_t port = host.HttpBoundPort();
    const size_t linesBefore = host.Log().Count();
    // Uses the port HTTP already holds, so the SOCKS bind must fail.
    host.SetSocksPortText(std::to_string(port));
    try {
        host.Button3Click();
        FAIL() << "SOCKS started on a port in use";
    } catch (const EIdCouldNotBindSocket& failure) {
        EXPECT_STREQ(failure.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_EQ(host.Button3Caption(), "Start");
    // A failed start adds no log line.
    EXPECT_EQ(host.Log().Count(), linesBefore);
    EXPECT_TRUE(host.HttpRunning());
    EXPECT_NO_THROW(Peer::ConnectTo(port));  // HTTP still listens
    EXPECT_FALSE(host.IdSocksServer1().Active());
}

TEST_F(ServiceHostTest, PortTextThatIsNoNumberStartsOnASystemChosenPortAndLogsZero) {
    // Any text that is not a whole decimal number reads as port 0. The system then chooses a real,
    // nonzero port, and the log still says 0.
    for (const char* text : {"abc", "", "12x", "8080.5"}) {
        SCOPED_TRACE(text);
        host.SetHttpPortText(text);
        host.ButtonHttpClick();
        EXPECT_EQ(host.Log().Record(host.Log().Count() - 1)->FLogLine, "HTTP Proxy Server started on port 0");
        EXPECT_NE(host.HttpBoundPort(), 0);
        // Stops again, so the next text starts a fresh server.
        host.ButtonHttpClick();
    }
}

TEST_F(ServiceHostTest, PortsOutsideTheTCPRangeAreRefused) {
    // A number outside 0..65535 throws EInvalidServicePort, while text that is not a number reads
    // as 0 and starts.
    for (const char* text : {"65536", "-1", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        host.SetSocksPortText(text);
        EXPECT_THROW(host.Button3Click(), EInvalidServicePort);
        EXPECT_EQ(host.Button3Caption(), "Start");
    }
    // Nothing is logged, because HTTP was never started in this test.
    EXPECT_EQ(host.Log().Count(), 0u);
}

TEST(ServicePortFromTextTest, ReadsADecimalInteger) {
    struct Case {
        const char* text;
        uint16_t port;
    };
    // Surrounding spaces and a leading '+' are accepted. Hex, exponent and empty text read as 0,
    // the same value a system-chosen port uses.
    const Case cases[] = {{"8080", 8080},   {" 1080 ", 1080}, {"+80", 80}, {"0", 0},
                          {"65535", 65535}, {"0x50", 0},      {"1e3", 0},  {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(ServicePortFromText(c.text), c.port) << c.text;
}

TEST_F(ServiceHostTest, Socks4SwitchedOffRefusesLaterSessionsAndKeepsRunningOnes) {
    EchoTarget target;
    host.Button3Click();
    const uint16_t socksPort = host.SocksBoundPort();

    std::string reply;
    Peer running = Socks4Connect(socksPort, target.Port(), reply);
    ASSERT_EQ(reply.substr(0, 2), std::string("\x00\x5a", 2));  // granted: the host accepts every client

    // CheckBox1Click(false) refuses SOCKS4 sessions that begin after it. SOCKS5 and sessions
    // already running go on.
    host.CheckBox1Click(false);
    Peer refused = Socks4Connect(socksPort, target.Port(), reply);
    EXPECT_EQ(reply, "");  // closed with no reply at all

    Peer socks5 = Socks5Connect(socksPort, target.Port(), reply);
    ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2)) << "SOCKS5 is still allowed";
    socks5.Send("five");
    EXPECT_EQ(socks5.ReceiveExactly(4), "five");

    // The session granted before the switch still relays both ways.
    running.Send("still here");
    EXPECT_EQ(running.ReceiveExactly(10), "still here");

    // SOCKS4 is switched back on first, so only SOCKS5 is off for the last client.
    host.CheckBox1Click(true);
    host.CheckBox2Click(false);
    Peer refused5 = Peer::ConnectTo(socksPort);
    refused5.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(refused5.ReceiveAll(), "");
}

TEST_F(ServiceHostTest, StartAndStopRepeatedlyWithANewTLSContextEachStart) {
    // The default host's TLS handler must be the OpenSSL server handler. ASSERT stops the test if
    // it is not.
    auto* tls = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(host.SSLIOHandler().get());
    ASSERT_NE(tls, nullptr);
    // Holding the shared pointers keeps every context alive until the comparison at the end.
    std::vector<std::shared_ptr<const TIdSSLContext>> contexts;
    for (int round = 0; round < 5; ++round) {
        host.ButtonHttpClick();
        contexts.push_back(tls->SSLContext());
        host.Button3Click();
        // Read after the SOCKS start while HTTP is still running. Its handle must still differ
        // from the HTTP start's, so each start makes its own context.
        contexts.push_back(tls->SSLContext());
        EXPECT_NO_THROW(Peer::ConnectTo(host.HttpBoundPort()));
        EXPECT_NO_THROW(Peer::ConnectTo(host.SocksBoundPort()));
        host.ButtonHttpClick();
        host.Button3Click();
        // Once both services are stopped, the handler holds no context.
        EXPECT_EQ(tls->SSLContext(), nullptr);
    }
    for (size_t i = 0; i < contexts.size(); ++i) {
        ASSERT_NE(contexts[i], nullptr);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(contexts[i]->Handle(), contexts[j]->Handle());
    }
    const std::vector<std::string> lines = Lines(host);
    // Five rounds, so each start and each stop line appears exactly five times.
    EXPECT_EQ(CountOf(lines, "HTTP Proxy Server started on port 0"), 5u);
    EXPECT_EQ(CountOf(lines, "HTTP Proxy Server stopped"), 5u);
    EXPECT_EQ(CountOf(lines, "SOCKS Proxy Server started on port 0"), 5u);
    EXPECT_EQ(CountOf(lines, "SOCKS Proxy Server stopped"), 5u);
}

TEST_F(ServiceHostTest, PlainClientsAreServedAlikeWithAndWithoutTheTLSHandler) {
    EchoTarget target;
    Origin origin;
    host.ButtonHttpClick();
    host.Button3Click();

    std::vector<std::string> httpAnswers;
    std::vector<std::string> socksEchoes;
    for (bool tlsOption : {true, false}) {
        // Cleared while running: later clients come through the runtime's plain handler.
        host.CheckBox3Click(tlsOption);
        host.CheckBox4Click(tlsOption);
        // The first pass runs with the TLS handler attached and the second without it. A plain
        // client must get the same answer from both.
        httpAnswers.push_back(HttpGet(host.HttpBoundPort(), origin.Port()));
        std::string reply;
        Peer socks = Socks5Connect(host.SocksBoundPort(), target.Port(), reply);
        EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
        socks.Send("ping");
        socksEchoes.push_back(socks.ReceiveExactly(4));
    }
    EXPECT_NE(httpAnswers[0].find("\r\n\r\nhello"), std::string::npos) << httpAnswers[0];
    EXPECT_EQ(httpAnswers[0], httpAnswers[1]);
    EXPECT_EQ(socksEchoes, (std::vector<std::string>{"ping", "ping"}));
    // Clearing the option while running detached the TLS handler from the HTTP server.
    EXPECT_NE(host.IdHTTPProxyServer1().IOHandler(), host.SSLIOHandler());

    // The next start attaches the TLS handler whatever the option says.
    host.ButtonHttpClick();
    // Stop and start again, so the next check sees the handler attached by the new start.
    host.ButtonHttpClick();
    EXPECT_EQ(host.IdHTTPProxyServer1().IOHandler(), host.SSLIOHandler());
}

TEST_F(ServiceHostTest, TheRequestHookLogsEachRequestLineOnceBetweenConnectAndDisconnect) {
    Origin origin;
    host.ButtonHttpClick();
    const std::string requestLine =
        "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/a?x=1 HTTP/1.1";
    ASSERT_NE(HttpGet(host.HttpBoundPort(), origin.Port()).find("hello"), std::string::npos);
    // Waits for the disconnect line, because the session logs on its own thread after the client
    // already has its answer.
    ASSERT_TRUE(WaitForLine("HTTP Proxy Client disconnected: 127.0.0.1"));
    const std::vector<std::string> expected = {
        "HTTP Proxy Server started on port 0",
        "HTTP Proxy Client connected: 127.0.0.1",
        requestLine,  // the header lines are not logged
        "HTTP Proxy Client disconnected: 127.0.0.1",
    };
    EXPECT_EQ(Lines(host), expected);
}

TEST_F(ServiceHostTest, TheRequestHookLogsEveryLineTheCommandLoopReads) {
    host.ButtonHttpClick();
    Peer client = Peer::ConnectTo(host.HttpBoundPort());
    // The header name holds a byte above 0x7F.
    client.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nX-\xe9: 1\r\n\r\n");
    ASSERT_TRUE(WaitForLine("X-\xef\xbf\xbd: 1"));  // a byte above 0x7F reads as U+FFFD
    const std::vector<std::string> lines = Lines(host);
    // Unlike the GET test above, the header lines here appear in the log, and each read line
    // appears exactly once.
    EXPECT_EQ(CountOf(lines, "OPTIONS * HTTP/1.1"), 1u);
    EXPECT_EQ(CountOf(lines, "Host: x"), 1u);
}

class AccessControlTest : public ServiceHostTest {
  protected:
    static THostSettings OnlyLocalhost() {
        THostSettings settings;
        settings.AllowedClients = TClientAccessList::Parse("127.0.0.1/32");
        return settings;
    }
    AccessControlTest() : ServiceHostTest(OnlyLocalhost()) {}
};

TEST_F(AccessControlTest, ClientsOutsideTheAllowedListAreClosedAtOnceAndLogged) {
    EchoTarget target;
    Origin origin;
    host.ButtonHttpClick();
    host.Button3Click();

    // 127.0.0.2 is a loopback address outside the list.
    EXPECT_EQ(HttpGet(host.HttpBoundPort(), origin.Port(), "127.0.0.2"), "");
    // A SOCKS client from the refused address gets its greeting answered with nothing at all.
    Peer refused = Peer::ConnectTo(host.SocksBoundPort(), "127.0.0.1", "127.0.0.2");
    refused.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(refused.ReceiveAll(), "");

    // Allowed clients are served as usual.
    EXPECT_NE(HttpGet(host.HttpBoundPort(), origin.Port(), "127.0.0.1").find("hello"), std::string::npos);
    std::string reply;
    Peer allowed = Socks5Connect(host.SocksBoundPort(), target.Port(), reply);
    EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
    allowed.Close();

    host.ButtonHttpClick();
    host.Button3Click();
    const std::vector<std::string> lines = Lines(host);
    EXPECT_EQ(CountOf(lines, "HTTP Proxy Client refused: 127.0.0.2"), 1u);
    EXPECT_EQ(CountOf(lines, "SOCKS Proxy Client refused: 127.0.0.2"), 1u);
    // A refused client never gets a connected line.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("connected: 127.0.0.2"), std::string::npos) << line;
    }
    EXPECT_EQ(CountOf(lines, "HTTP Proxy Client connected: 127.0.0.1"), 1u);
    EXPECT_EQ(CountOf(lines, "SOCKS Proxy Client disconnected: 127.0.0.1"), 1u);
}

// A server IO handler whose initialisation fails like a missing TLS library.
class FailingHandler : public TIdServerIOHandlerStack {
  public:
    // Throws while `fail` is set, so the test can make the same handler succeed later.
    void Init() override {
        if (fail) throw EIdOSSLCouldNotLoadSSLLibrary();
    }
    bool fail = true;
};

TEST(ServiceHostFailureTest, AHandlerThatCannotInitialiseLeavesTheServiceStopped) {
    auto handler = std::make_shared<FailingHandler>();
    // The third argument replaces the host's TLS handler with this one.
    TServiceHost host(THostSettings{}, nullptr, handler);
    host.SetHttpPortText("0");
    host.CheckBox3Click(false);  // the option does not matter: every start attaches the handler
    try {
        host.ButtonHttpClick();
        FAIL() << "started without its handler";
    } catch (const EIdException& failure) {
        EXPECT_STREQ(failure.what(), "Could not load SSL library.");
    }
    EXPECT_EQ(host.ButtonHttpCaption(), "Start");
    EXPECT_FALSE(host.IdHTTPProxyServer1().Active());
    // A start that fails while attaching the handler leaves no log line.
    EXPECT_EQ(host.Log().Count(), 0u);

    handler->fail = false;
    // With the failure cleared, the same host starts, so the failed attempt left nothing
    // half-started.
    host.ButtonHttpClick();
    EXPECT_EQ(host.ButtonHttpCaption(), "Stop");
}

// Copies every new line out of the log as it arrives, as the daemon's printer does.
class Recorder : public ILogCountSink {
  public:
    void LogCountChanged() override {
        std::lock_guard lock(mutex_);
        // Runs on each log growth. It appends the lines from RecordsFrom(next_) under the same
        // lock that Seen and WaitForLines take.
        for (const TMyRecord& record : log->RecordsFrom(next_)) seen_.push_back(record.FLogLine);
        changed_.notify_all();
    }
    bool WaitForLines(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // LogCountChanged reads through `log`, so it must be set before the host logs its first line,
    // as the lifetime test does right after construction.
    const TActivityLog* log = nullptr;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    uint64_t next_ = 0;
};

TEST(ServiceHostLifetimeTest, DestroyingTheHostStopsRunningServicesAsStopDoes) {
    Recorder recorder;
    // Declared outside the scope, so this connection is still open when the host is destroyed.
    Peer client;  // still connected when the host goes
    {
        TServiceHost host(THostSettings{}, &recorder);
        recorder.log = &host.Log();
        host.SetHttpPortText("0");
        host.ButtonHttpClick();
        client = Peer::ConnectTo(host.HttpBoundPort());
        ASSERT_TRUE(recorder.WaitForLines(2));  // started, connected
    }
    const std::vector<std::string> expected = {
        "HTTP Proxy Server started on port 0",
        "HTTP Proxy Client connected: 127.0.0.1",
        "HTTP Proxy Client disconnected: 127.0.0.1",
        "HTTP Proxy Server stopped",
    };
    // The host and its log are gone here, so only the lines Recorder copied while they arrived can
    // be checked. They match what the stop button logs.
    EXPECT_EQ(recorder.Seen(), expected);
}

}  // namespace

namespace {

// A client connection from ::1; an invalid peer when nothing listens there.
Peer ConnectFromIPv6Loopback(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    MakeSockAddr("::1", port, Id_IPv6, address, length);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        // A default Peer, whose Fd() is negative, as the test below checks.
        return Peer();
    }
    return Peer(fd);
}

TEST(ServiceHostIPv6Test, TheIPv6ListenerServesListedClientsAndRefusesOthers) {
    // Skips the test on machines without an IPv6 loopback.
    SKIP_WITHOUT_IPV6_LOOPBACK();
    struct Case {
        const char* what;
        bool listenIPv6;
        const char* allowed;
        bool listening;  // a connection to [::1]:port is accepted at all
        bool served;
    } cases[] = {
        {"off by default: nothing listens on ::", false, nullptr, false, false},
        {"on, default list: ::1 served", true, nullptr, true, true},
        {"on, ::1 outside the list: refused", true, "127.0.0.0/8", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        THostSettings settings;
        settings.ListenIPv6 = c.listenIPv6;
        // With no list given, the default list applies, and the second case shows it serves ::1.
        if (c.allowed != nullptr) settings.AllowedClients = TClientAccessList::Parse(c.allowed);
        LogWatcher watcher;
        TServiceHost host(std::move(settings), &watcher);
        host.SetHttpPortText("0");
        host.SetSocksPortText("0");
        Origin origin;
        host.ButtonHttpClick();
        host.Button3Click();

        // The IPv4 binding serves as always, on the same port as the IPv6 one.
        EXPECT_NE(HttpGet(host.HttpBoundPort(), origin.Port()).find("hello"), std::string::npos);

        Peer http = ConnectFromIPv6Loopback(host.HttpBoundPort());
        Peer socks = ConnectFromIPv6Loopback(host.SocksBoundPort());
        // ASSERT because the next steps send on these peers.
        ASSERT_EQ(http.Fd() >= 0, c.listening);
        ASSERT_EQ(socks.Fd() >= 0, c.listening);
        if (c.listening) {
            // A minimal request line with no headers.
            http.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\n\r\n");
            socks.Send(std::string("\x05\x01\x00", 3));
            const std::string response = http.ReceiveAll();
            EXPECT_EQ(response.find("hello") != std::string::npos, c.served) << response;
            // A refused SOCKS client gets no method reply.
            EXPECT_EQ(socks.ReceiveExactly(2), c.served ? std::string("\x05\x00", 2) : "");
            socks.Close();
        }

        host.ButtonHttpClick();
        host.Button3Click();
        const std::vector<std::string> lines = Lines(host);
        // Lines from ::1 appear only when something listens there. A served client gives one
        // connect and one disconnect line, and a refused one gives one refused line per service.
        const size_t servedLines = c.listening && c.served ? 1 : 0;
        const size_t refusedLines = c.listening && !c.served ? 1 : 0;
        EXPECT_EQ(CountOf(lines, "HTTP Proxy Client connected: ::1"), servedLines);
        EXPECT_EQ(CountOf(lines, "SOCKS Proxy Client disconnected: ::1"), servedLines);
        EXPECT_EQ(CountOf(lines, "HTTP Proxy Client refused: ::1"), refusedLines);
        EXPECT_EQ(CountOf(lines, "SOCKS Proxy Client refused: ::1"), refusedLines);
    }
}

}  // namespace
