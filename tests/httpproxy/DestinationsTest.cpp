// Which destinations the HTTP proxy reaches: names with IPv6 addresses only, names whose first
// address fails, IPv6 literals in URLs and CONNECT targets; and a stop while a look-up hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "Support.h"
#include "tests/runtime/TestResolver.h"

using proxytest::Listener;
using proxytest::Origin;
using proxytest::Peer;
using proxytest::Proxy;
using testing_resolver::ScopedTestResolver;

namespace {

const std::string kEstablished = "HTTP/1.0 200 Connection established\r\nProxy-agent: Indy-Proxy/1.1\r\n\r\n";
const std::string kResponse = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A port on which nothing listens, in either family.
uint16_t ClosedPort() {
    Listener listener;
    return listener.Port();
}

// A listener on 127.0.0.1 that never accepts and whose queue is full: connection attempts to it go
// unanswered.
class BlackHole {
  public:
    BlackHole() {
        socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage address{};
        socklen_t length = 0;
        MakeSockAddr("127.0.0.1", 0, Id_IPv4, address, length);
        if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_.Get(), 0) != 0)
            throw std::runtime_error("black hole");
        length = sizeof address;
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = AddressText(reinterpret_cast<sockaddr*>(&address)).second;
        for (int i = 0; i < 8; ++i) {
            Socket filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            [[maybe_unused]] int r = ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), length);
            fillers_.push_back(std::move(filler));
        }
    }
    uint16_t Port() const { return port_; }

  private:
    Socket socket_;
    uint16_t port_ = 0;
    std::vector<Socket> fillers_;
};

struct Destination {
    const char* what;
    const char* host;  // as written in the URL or CONNECT target
};

// The names of the cases: each reaches an origin on ::1 at the port asked for, at its first or
// second address.
void MapNames(ScopedTestResolver& resolver, uint16_t closed, uint16_t hole) {
    resolver->Map("v6only.test", {{"::1"}});
    resolver->Map("second.test", {{"127.0.0.1", closed}, {"::1"}});
    resolver->Map("blackhole-first.test", {{"127.0.0.1", hole}, {"::1"}});
}

const Destination kDestinations[] = {
    {"a name with only ::1", "v6only.test"},
    {"a bracketed IPv6 literal", "[::1]"},
    {"first address refuses, second answers", "second.test"},
    {"first address black-holes, second answers", "blackhole-first.test"},
};

TEST(HttpDestinations, ForwardingReachesEveryDestination) {
    SKIP_WITHOUT_IPV6_LOOPBACK();
    ScopedTestResolver resolver;
    BlackHole hole;
    MapNames(resolver, ClosedPort(), hole.Port());
    Origin origin(
        [](Peer& peer) {
            Origin::ReadRequest(peer);
            peer.Send(kResponse);
        },
        "::1");
    Proxy proxy;
    for (const Destination& d : kDestinations) {
        Peer client = proxy.Connect();
        client.Send("GET http://" + std::string(d.host) + ":" + std::to_string(origin.Port()) +
                    "/x HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client.ReadToEnd(), kResponse) << d.what;
    }
    EXPECT_EQ(origin.Finish(), "");
    EXPECT_EQ(origin.Connections(), static_cast<int>(std::size(kDestinations)));
}

TEST(HttpDestinations, TunnelReachesEveryDestination) {
    SKIP_WITHOUT_IPV6_LOOPBACK();
    ScopedTestResolver resolver;
    BlackHole hole;
    MapNames(resolver, ClosedPort(), hole.Port());
    Origin origin([](Peer& peer) { peer.Send(peer.ReadExactly(4)); }, "::1");
    Proxy proxy;
    for (const Destination& d : kDestinations) {
        Peer client = proxy.Connect();
        client.Send("CONNECT " + std::string(d.host) + ":" + std::to_string(origin.Port()) +
                    " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished) << d.what;
        client.Send("ping");
        EXPECT_EQ(client.ReadToEnd(), "ping") << d.what;
    }
    EXPECT_EQ(origin.Finish(), "");
    EXPECT_EQ(origin.Connections(), static_cast<int>(std::size(kDestinations)));
}

TEST(HttpDestinations, BracketedTargetsWithoutAPortOrWithGarbageAfterThem) {
    struct Case {
        const char* target;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"[::1]:8443", "::1", 8443},
        {"[::1]", "::1", 443},
        {"[::1]:", "::1", 443},
        {"[::1]:x", "::1", 443},
        {"[fe80::1%eth0]:22", "fe80::1%eth0", 22},
        {"[::1]x", "[", 443},  // not a bracketed host: split at the first ":" as any other
        {"h:80", "h", 80},
        {"h", "h", 443},
        {":80", "", 80},
    };
    for (const Case& c : cases) {
        const httpproxy::TConnectTarget target = httpproxy::SplitConnectTarget(c.target);
        EXPECT_EQ(target.Host, c.host) << c.target;
        EXPECT_EQ(target.Port, c.port) << c.target;
    }
}

TEST(HttpDestinations, StopReturnsWhileALookUpHangs) {
    ScopedTestResolver resolver;
    resolver->Hang("hanging.test");
    Proxy proxy;
    Peer forwarding = proxy.Connect();
    forwarding.Send("GET http://hanging.test/ HTTP/1.1\r\n\r\n");
    Peer tunnel = proxy.Connect();
    tunnel.Send("CONNECT hanging.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(resolver->WaitForHanging(2));

    auto stopped = std::async(std::launch::async, [&] { proxy.server.SetActive(false); });
    // The look-ups never answer until the test lets them go (when `resolver` goes), so a stop that
    // waited for them would not return here at all; the limit only keeps a failure from hanging.
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(proxytest::kGuardMs)), std::future_status::ready);
    EXPECT_EQ(resolver->Started(), 2u);
    EXPECT_EQ(forwarding.ReadToEnd(), "");
    EXPECT_EQ(tunnel.ReadToEnd(), "");
}

}  // namespace
