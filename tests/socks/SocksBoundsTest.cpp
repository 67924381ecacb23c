// What the SOCKS service does with clients that send too much or too slowly: user ids and names
// without end, a silent client and a slow drip through the handshake, and a relay that stays
// silent for longer than the handshake may take.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "SocksTestSupport.h"
#include "tests/runtime/AbusivePeer.h"

using namespace sockstest;

namespace {

using abusive_peer::DripUntilClosed;
using abusive_peer::SendUntilRefused;

TEST(SocksBounds, EndlessUserIdAndNameAreCutOff) {
    RunningSocksServer socks;
    socks.Start();
    struct Case {
        const char* comment;
        std::string head;
    };
    const Case cases[] = {
        {"SOCKS4 user id without its NUL", Bytes({4, 1, 0, 80, 127, 0, 0, 1})},
        {"SOCKS4a host name without its NUL", Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "user" + Bytes({0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        const size_t limit = 64u << 20;
        const long long sent = SendUntilRefused(client.Fd(), c.head, std::string(4096, 'u'), limit,
                                                static_cast<int>(kDeadline.count()));
        ASSERT_GE(sent, 0) << "the server stopped reading without closing";
        EXPECT_LT(static_cast<size_t>(sent), limit);
    }
}

TEST(SocksBounds, SilentAndDrippingClientsAreClosedAfterTheHandshakeTimeout) {
    RunningSocksServer socks;
    socks.Server.HandshakeTimeout = 300;
    socks.Start();
    {
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        EXPECT_TRUE(client.PeerClosed());
    }
    struct Case {
        const char* comment;
        std::string request;
    };
    // Each takes well over a second at one byte per 100 ms.
    const Case cases[] = {
        {"SOCKS4a", Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "someone" + Bytes({0}) + "localhost" + Bytes({0})},
        {"SOCKS5", Bytes({5, 2, 0, 2, 5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 80})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        std::string received;
        const size_t sentWhenClosed = DripUntilClosed(client.Fd(), c.request, 100, received);
        EXPECT_LT(sentWhenClosed, 12u);
        // SOCKS5 may have had its method choice; nothing else.
        EXPECT_TRUE(received.empty() || received == Bytes({5, 0})) << Hex(received);
    }
}

TEST(SocksBounds, RelayOutlastsTheHandshakeTimeout) {
    FarServer echo(FarServer::Echo());
    RunningSocksServer socks;
    socks.Server.HandshakeTimeout = 200;
    socks.Start();
    TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
    client.Send(Bytes({5, 1, 0}));
    ASSERT_EQ(Hex(client.Read(2)), "05 00");
    client.Send(Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(echo.Port()));
    ASSERT_EQ(client.Read(10).substr(0, 2), Bytes({5, 0}));
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 500);  // silence in the relay, longer than the handshake may take
    client.Send("still here");
    EXPECT_EQ(client.Read(10), "still here");
}

}  // namespace
