// The SOCKS service end to end on loopback: curl in its four SOCKS modes, PySocks, bulk transfers
// both ways, half-closed connections, BIND with a second socket as the peer, and idle relays.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "socks/SocksServer.h"
#include "tests/socks/SocksTestSupport.h"

using namespace sockstest;

namespace {

const std::string kBody = Pattern(300 * 1024, 7);

// SOCKS5 CONNECT to 127.0.0.1:port without a login; returns the connected client after the reply.
TestSocket Socks5Connect(uint16_t socksPort, uint16_t port) {
    TestSocket client = TestSocket::Connect("127.0.0.1", socksPort);
    client.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(port));
    const std::string reply = client.Read(12);
    EXPECT_EQ(Hex(reply.substr(0, 6)), Hex(Bytes({5, 0, 5, 0, 0, 1})));
    return client;
}

TestSocket Socks4Connect(uint16_t socksPort, uint16_t port) {
    TestSocket client = TestSocket::Connect("127.0.0.1", socksPort);
    client.Send(Bytes({4, 1}) + PortBytes(port) + Bytes({127, 0, 0, 1, 0}));
    EXPECT_EQ(client.Read(8).substr(0, 2), Bytes({0, 90}));
    return client;
}

}  // namespace

TEST(SocksEndToEnd, CurlInEveryMode) {
    struct Case {
        const char* mode;
        const char* urlHost;
        const char* hostAtProxy;  // what the proxy is asked to reach
        bool login;
    } cases[] = {
        {"--socks4", "127.0.0.1", "127.0.0.1", false},
        {"--socks4a", "localhost", "localhost", false},
        {"--socks5", "127.0.0.1", "127.0.0.1", false},
        {"--socks5-hostname", "localhost", "localhost", false},
        {"--socks5-hostname", "localhost", "localhost", true},
    };
    HttpOrigin origin(kBody);
    for (const Case& c : cases) {
        RunningSocksServer socks;
        std::mutex askedMutex;
        std::string asked;
        socks.Server.OnBeforeSocksConnect = [&](TIdSocksServerContext&, std::string& host, uint16_t&, bool&) {
            std::lock_guard lock(askedMutex);
            asked = host;
        };
        if (c.login) {
            socks.Server.NeedsAuthentication = true;
            socks.Server.OnAuthenticate = [](TIdSocksServerContext& context, bool& ok) {
                ok = context.Username() == "alice" && context.Password() == "s3cret";
            };
        }
        socks.Start();
        std::vector<std::string> argv{
            "/usr/bin/curl", "-sS", "--max-time", "20", c.mode, "127.0.0.1:" + std::to_string(socks.Port())};
        if (c.login) {
            argv.insert(argv.end(), {"--proxy-user", "alice:s3cret"});
        }
        argv.push_back(std::string("http://") + c.urlHost + ":" + std::to_string(origin.Port()) + "/file");
        const ProcessResult result = RunProcess(argv);
        EXPECT_EQ(result.ExitCode, 0) << c.mode << ": " << result.Errors;
        EXPECT_TRUE(result.Output == kBody) << c.mode << ": got " << result.Output.size() << " bytes";
        std::lock_guard lock(askedMutex);
        EXPECT_EQ(asked, c.hostAtProxy) << c.mode;
    }
}

TEST(SocksEndToEnd, CurlWithAWrongPasswordIsRefused) {
    HttpOrigin origin(kBody);
    RunningSocksServer socks;
    socks.Server.NeedsAuthentication = true;
    socks.Server.OnAuthenticate = [](TIdSocksServerContext& context, bool& ok) {
        ok = context.Password() == "right";
    };
    socks.Start();
    const ProcessResult result = RunProcess(
        {"/usr/bin/curl", "-sS", "--max-time", "20", "--socks5", "127.0.0.1:" + std::to_string(socks.Port()),
         "--proxy-user", "alice:wrong", "http://127.0.0.1:" + std::to_string(origin.Port()) + "/"});
    EXPECT_NE(result.ExitCode, 0);
    EXPECT_EQ(result.Output, "");
    EXPECT_TRUE(origin.Requests().empty());
}

TEST(SocksEndToEnd, PySocks) {
    // PySocks as Debian ships it, with the system interpreter.
    const char* script = R"(
import sys, socks
kind, rdns, port, target, tport, user, password = sys.argv[1:8]
s = socks.socksocket()
s.set_proxy(socks.SOCKS4 if kind == '4' else socks.SOCKS5, '127.0.0.1', int(port), rdns=(rdns == '1'),
            username=user or None, password=password or None)
s.settimeout(20)
try:
    s.connect((target, int(tport)))
except Exception as e:
    print('ERROR', type(e).__name__, e)
    sys.exit(3)
s.sendall(b'GET /py HTTP/1.0\r\nHost: x\r\n\r\n')
data = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.buffer.write(data.split(b'\r\n\r\n', 1)[1])
)";
    struct Case {
        const char* name;
        const char* kind;
        const char* rdns;
        const char* target;
        const char* user;
        const char* password;
        bool needsLogin;
        bool served;
    } cases[] = {
        {"SOCKS4", "4", "0", "127.0.0.1", "", "", false, true},
        {"SOCKS4a", "4", "1", "localhost", "", "", false, true},
        {"SOCKS5", "5", "0", "127.0.0.1", "", "", false, true},
        {"SOCKS5 remote name", "5", "1", "localhost", "", "", false, true},
        {"SOCKS5 login", "5", "1", "localhost", "bob", "pw", true, true},
        {"SOCKS5 refused login", "5", "0", "127.0.0.1", "bob", "nope", true, false},
        {"SOCKS5 without the login the server needs", "5", "0", "127.0.0.1", "", "", true, false},
    };
    HttpOrigin origin(kBody);
    for (const Case& c : cases) {
        RunningSocksServer socks;
        if (c.needsLogin) {
            socks.Server.NeedsAuthentication = true;
            socks.Server.OnAuthenticate = [](TIdSocksServerContext& context, bool& ok) {
                ok = context.Username() == "bob" && context.Password() == "pw";
            };
        }
        socks.Start();
        const ProcessResult result =
            RunProcess({"/usr/bin/python3", "-c", script, c.kind, c.rdns, std::to_string(socks.Port()),
                        c.target, std::to_string(origin.Port()), c.user, c.password});
        if (c.served) {
            EXPECT_EQ(result.ExitCode, 0) << c.name << ": " << result.Output << result.Errors;
            EXPECT_TRUE(result.Output == kBody) << c.name << ": got " << result.Output.size() << " bytes";
        } else {
            EXPECT_EQ(result.ExitCode, 3) << c.name << ": " << result.Errors;
            EXPECT_NE(result.Output.find("ERROR"), std::string::npos) << c.name;
        }
    }
}

TEST(SocksEndToEnd, TenMiBBothWaysAtOnce) {
    const std::string upload = Pattern(10 * 1024 * 1024, 1);
    FarServer far(FarServer::Echo());
    RunningSocksServer socks;
    socks.Start();
    TestSocket client = Socks5Connect(socks.Port(), far.Port());
    std::string echoed;
    {
        std::jthread reader([&] { echoed = client.Read(upload.size()); });
        client.Send(upload);
    }
    EXPECT_EQ(echoed.size(), upload.size());
    EXPECT_TRUE(echoed == upload) << "echoed bytes differ from the sent ones";
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadToEnd(), "");
}

TEST(SocksEndToEnd, HalfClosedClientStillGetsItsAnswer) {
    // The far side answers only once the request has ended, as a server reading to end of stream does.
    const std::string request = Pattern(200 * 1024, 2);
    const std::string answer = Pattern(150 * 1024, 3);
    std::string received;
    FarServer far([&](TestSocket& s) {
        received = s.ReadToEnd();
        s.Send(answer);
    });
    RunningSocksServer socks;
    socks.Start();
    for (auto connect : {&Socks4Connect, &Socks5Connect}) {
        TestSocket client = connect(socks.Port(), far.Port());
        client.Send(request);
        client.ShutdownWrite();
        const std::string got = client.ReadToEnd();
        EXPECT_EQ(got.size(), answer.size());
        EXPECT_TRUE(got == answer);
    }
    EXPECT_TRUE(received == request);
}

TEST(SocksEndToEnd, FarSideSendsAndClosesAtOnce) {
    const std::string burst = Pattern(100000, 4);
    FarServer far(FarServer::SendAndClose(burst));
    RunningSocksServer socks;
    socks.Start();
    for (auto connect : {&Socks4Connect, &Socks5Connect}) {
        TestSocket client = connect(socks.Port(), far.Port());
        const std::string got = client.ReadToEnd();
        EXPECT_EQ(got.size(), burst.size());
        EXPECT_TRUE(got == burst);
    }
}

TEST(SocksEndToEnd, BindWithASecondSocketAsThePeer) {
    // An FTP-style exchange: the client asks for a listener, tells "the server" (here the test)
    // where it is, and the peer connects, sends a file and half-closes; the client acknowledges.
    RunningSocksServer socks;
    socks.Start();
    TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
    client.Send(Bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 20}));
    const std::string first = client.Read(12);
    ASSERT_EQ(Hex(first.substr(0, 8)), Hex(Bytes({5, 0, 5, 0, 0, 1, 0, 0})));
    const auto port =
        static_cast<uint16_t>(static_cast<uint8_t>(first[10]) << 8 | static_cast<uint8_t>(first[11]));

    const std::string file = Pattern(3 * 1024 * 1024 + 17, 5);
    TestSocket peer = TestSocket::Connect("127.0.0.1", port);
    const std::string second = client.Read(10);
    EXPECT_EQ(Hex(second), Hex(Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(peer.LocalPort())));
    {
        std::jthread sender([&] {
            peer.Send(file);
            peer.ShutdownWrite();
        });
        const std::string got = client.ReadToEnd();
        EXPECT_EQ(got.size(), file.size());
        EXPECT_TRUE(got == file);
    }
    client.Send("226 done");
    client.ShutdownWrite();
    EXPECT_EQ(peer.ReadToEnd(), "226 done");
}

TEST(SocksEndToEnd, StoppingTheServiceEndsEveryRelayAndWait) {
    // Relays, a BIND waiting for its peer and a client halfway through its request: the stop ends
    // them all at once, long before any of the two-minute limits.
    FarServer far(FarServer::Hold());
    RunningSocksServer socks;
    socks.Start();
    std::vector<TestSocket> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(Socks5Connect(socks.Port(), far.Port()));
    ASSERT_TRUE(far.WaitForConnections(5));
    TestSocket binder = TestSocket::Connect("127.0.0.1", socks.Port());
    binder.Send(Bytes({4, 2, 0, 21, 127, 0, 0, 1, 0}));
    ASSERT_EQ(binder.Read(2), Bytes({0, 90}));
    binder.Read(6);
    TestSocket halfway = TestSocket::Connect("127.0.0.1", socks.Port());
    halfway.Send(Bytes({5, 1}));

    socks.Server.SetActive(false);
    EXPECT_EQ(socks.Server.ConnectionCount(), 0u);
    for (TestSocket& client : clients) EXPECT_TRUE(client.PeerClosed());
    // The stop makes the BIND wait fail; its failure reply may still get out before the close.
    const std::string last = binder.ReadToEnd();
    EXPECT_TRUE(last.empty() || last == Bytes({0, 93, 0, 0, 0, 0, 0, 0})) << Hex(last);
    EXPECT_TRUE(halfway.PeerClosed());
}

namespace {

// Voluntary context switches of every thread of this process but the calling one and those in
// `excluded` (threads that were there before the test began: a sanitizer's own, for instance).
std::map<std::string, long> OtherThreadsSwitches(const std::map<std::string, long>& excluded = {}) {
    std::map<std::string, long> switches;
    const std::string self = std::to_string(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return switches;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self || excluded.contains(tid)) continue;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches[tid] = std::stol(line.substr(24));
        }
    }
    ::closedir(tasks);
    return switches;
}

long WakeupsWhileIdle(std::chrono::milliseconds window, const std::map<std::string, long>& excluded) {
    const auto before = OtherThreadsSwitches(excluded);
    std::this_thread::sleep_for(window);  // nothing to wait for: the point is that nothing happens
    const auto after = OtherThreadsSwitches(excluded);
    long total = 0;
    for (const auto& [tid, count] : after) {
        if (auto found = before.find(tid); found != before.end()) total += count - found->second;
    }
    return total;
}

}  // namespace

TEST(SocksEndToEnd, IdleRelaysDoNotWakeUp) {
    // A relay that waits on both sockets at once sleeps until something arrives; one that polls
    // each side in short slices wakes many times a second for nothing. Only the threads this test
    // starts are watched.
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's instrumentation wakes threads on its own";
#endif
    const auto existing = OtherThreadsSwitches();
    FarServer far(FarServer::Echo());
    RunningSocksServer socks;
    socks.Start();
    std::vector<TestSocket> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(Socks5Connect(socks.Port(), far.Port()));
        clients.back().Send("x");
        ASSERT_EQ(clients.back().Read(1), "x");  // the relay runs in both directions
    }
    const auto window = std::chrono::milliseconds(500);
    const long relayWakeups = WakeupsWhileIdle(window, existing);

    // The measurement itself must see a thread that polls every 25 ms.
    std::atomic<bool> stop{false};
    long controlWakeups = 0;
    {
        std::jthread poller([&] {
            while (!stop) ::poll(nullptr, 0, 25);
        });
        controlWakeups = WakeupsWhileIdle(window, existing);
        stop = true;
    }
    ASSERT_GE(controlWakeups, 5) << "this system does not count context switches";
    EXPECT_LE(relayWakeups, 4) << "8 idle relays woke " << relayWakeups << " times in " << window.count()
                               << " ms";
}
