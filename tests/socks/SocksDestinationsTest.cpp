// Which destinations the SOCKS service reaches by name: names with IPv6 addresses only and names
// whose first address fails; the replies keep the address type of the client's connection; and a
// stop while a look-up hangs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <vector>

#include "socks/SocksServer.h"
#include "tests/runtime/TestResolver.h"
#include "tests/socks/SocksTestSupport.h"

using namespace sockstest;
using testing_resolver::ScopedTestResolver;

namespace {

std::string Socks4a(uint16_t port, const std::string& host) {
    return Bytes({4, 1}) + PortBytes(port) + Bytes({0, 0, 0, 1, 0}) + host + Bytes({0});
}

std::string Socks5Name(uint16_t port, const std::string& name) {
    return Bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + PortBytes(port);
}

uint16_t ClosedPort() {
    TestListener listener;
    return listener.Port();
}

// A listener on 127.0.0.1 whose queue is full: connection attempts to it go unanswered.
class BlackHole {
  public:
    BlackHole() {
        ::listen(listener_.Fd(), 0);
        for (int i = 0; i < 8; ++i) fillers_.push_back(TestSocket::BoundOnly("127.0.0.1"));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener_.Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (TestSocket& filler : fillers_) {
            const int flags = ::fcntl(filler.Fd(), F_GETFL);
            ::fcntl(filler.Fd(), F_SETFL, flags | O_NONBLOCK);
            [[maybe_unused]] int r =
                ::connect(filler.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    uint16_t Port() const { return listener_.Port(); }

  private:
    TestListener listener_;
    std::vector<TestSocket> fillers_;
};

TEST(SocksDestinations, NamesReachEveryAddressAndRepliesKeepTheClientsFamily) {
    SKIP_WITHOUT_IPV6_LOOPBACK();
    ScopedTestResolver resolver;
    BlackHole hole;
    resolver->Map("v6only.test", {{"::1"}});
    resolver->Map("second.test", {{"127.0.0.1", ClosedPort()}, {"::1"}});
    resolver->Map("blackhole-first.test", {{"127.0.0.1", hole.Port()}, {"::1"}});
    const std::string zero4(4, '\0');
    const std::string loopback6 = std::string(15, '\0') + Bytes({1});
    struct Case {
        const char* what;
        const char* clientIp;  // the family of the client's connection
        std::function<std::string(uint16_t)> request;
        bool socks4;
        std::string replyHead;
        std::string replyAddress;  // the outbound socket's local address, in the client's family
    } cases[] = {
        {"SOCKS5, only ::1, IPv4 client: ATYP 1", "127.0.0.1",
         [](uint16_t p) { return Socks5Name(p, "v6only.test"); }, false, Bytes({5, 0, 0, 1}), zero4},
        {"SOCKS5, first refuses, IPv4 client", "127.0.0.1",
         [](uint16_t p) { return Socks5Name(p, "second.test"); }, false, Bytes({5, 0, 0, 1}), zero4},
        {"SOCKS5, first black-holes, IPv4 client", "127.0.0.1",
         [](uint16_t p) { return Socks5Name(p, "blackhole-first.test"); }, false, Bytes({5, 0, 0, 1}), zero4},
        {"SOCKS5, only ::1, IPv6 client: ATYP 4", "::1",
         [](uint16_t p) { return Socks5Name(p, "v6only.test"); }, false, Bytes({5, 0, 0, 4}), loopback6},
        {"SOCKS4a, only ::1", "127.0.0.1", [](uint16_t p) { return Socks4a(p, "v6only.test"); }, true,
         Bytes({0, 90}), zero4},
    };
    for (const Case& c : cases) {
        FarServer far(FarServer::Echo(), "::1");
        RunningSocksServer socks(c.clientIp);
        socks.Start();
        TestSocket client = TestSocket::Connect(c.clientIp, socks.Port());
        // SOCKS5 clients first get the method choice.
        const std::string methodChoice = c.socks4 ? "" : Bytes({5, 0});
        client.Send(c.request(far.Port()));
        const std::string reply =
            client.Read(methodChoice.size() + c.replyHead.size() + c.replyAddress.size() + 2);
        ASSERT_TRUE(far.WaitForConnections(1)) << c.what;
        const std::string port = PortBytes(far.PeerPorts()[0]);
        const std::string expected = methodChoice + (c.socks4 ? c.replyHead + port + c.replyAddress
                                                              : c.replyHead + c.replyAddress + port);
        EXPECT_EQ(Hex(reply), Hex(expected)) << c.what;
        client.Send("ping");
        EXPECT_EQ(client.Read(4), "ping") << c.what;
        client.Close();
        EXPECT_TRUE(socks.WaitForEnded(1)) << c.what;
    }
}

TEST(SocksDestinations, StopReturnsWhileALookUpHangs) {
    ScopedTestResolver resolver;
    resolver->Hang("hanging.test");
    RunningSocksServer socks;
    socks.Start();
    TestSocket socks5 = TestSocket::Connect("127.0.0.1", socks.Port());
    socks5.Send(Socks5Name(443, "hanging.test"));
    TestSocket socks4a = TestSocket::Connect("127.0.0.1", socks.Port());
    socks4a.Send(Socks4a(443, "hanging.test"));
    ASSERT_TRUE(resolver->WaitForHanging(2));

    auto stopped = std::async(std::launch::async, [&] { socks.Server.SetActive(false); });
    // The look-ups never answer until the test lets them go (when `resolver` goes), so a stop that
    // waited for them would not return here at all; the limit only keeps a failure from hanging.
    ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(resolver->Started(), 2u);
    // Each client is told what it can still be told (the failure reply at most) and closed.
    EXPECT_EQ(Hex(socks5.ReadToEnd().substr(0, 2)), Hex(Bytes({5, 0})));
    EXPECT_LE(socks4a.ReadToEnd().size(), 8u);
}

}  // namespace
