#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Loopback.h"

using testing_loopback::Listener;
using testing_loopback::Peer;

namespace {
uint16_t ClosedPort() {
    Listener listener;  // bound, then closed: nothing listens there afterwards
    return listener.Port();
}
}  // namespace

TEST(TCPClient, ArgumentAndConnectFailures) {
    struct Case {
        const char* what;
        std::string host;
        uint16_t port;
        std::string message;
    } cases[] = {
        {"empty host", "", 80, "A Host is required"},
        {"port 0", "127.0.0.1", 0, "A Port is required"},
        {"nothing listens", "127.0.0.1", ClosedPort(), "Socket Error # 111\r\nConnection refused"},
    };
    for (const auto& c : cases) {
        TIdTCPClient client;
        client.Host = c.host;
        client.Port = c.port;
        try {
            client.Connect();
            ADD_FAILURE() << c.what << ": connected";
        } catch (const EIdException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        EXPECT_EQ(client.Handle(), -1) << c.what;
    }
}

TEST(TCPClient, ConnectTimesOutWhenTheListenerBacklogIsFull) {
    // A listener that never accepts and whose queue is full drops further SYNs, so the
    // connect neither succeeds nor fails until our limit.
    Listener listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener.Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = listener.Port();
    client.ConnectTimeout = 300;
    try {
        client.Connect();
        ADD_FAILURE() << "connected past a full backlog";
    } catch (const EIdConnectTimeout& e) {
        EXPECT_STREQ(e.what(), "Connect timed out.");
    }
    for (int fd : fillers) ::close(fd);
}

TEST(TCPClient, BindingHoldsBothEndsAfterConnectAndIPv6Works) {
    Listener listener;
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = listener.Port();
    client.Connect();
    EXPECT_EQ(client.Binding().IP, "127.0.0.1");
    EXPECT_NE(client.Binding().Port, 0);
    EXPECT_EQ(client.Binding().PeerPort, listener.Port());
    EXPECT_EQ(client.SocketIPVersion(), Id_IPv4);

    TIdSimpleServer v6;
    v6.IPVersion = Id_IPv6;
    v6.BoundIP = "::1";
    try {
        v6.BeginListen();
    } catch (const EIdCouldNotBindSocket&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::thread acceptor([&] { v6.Listen(5000); });
    TIdTCPClient client6;
    client6.Host = "::1";
    client6.IPVersion = Id_IPv6;
    client6.Port = v6.ListenBinding().Port;
    client6.Connect();
    acceptor.join();
    EXPECT_EQ(client6.SocketIPVersion(), Id_IPv6);
    EXPECT_EQ(v6.Binding().PeerIP, "::1");
}

TEST(SimpleServer, AcceptsOnePeerThenRefusesTheNext) {
    TIdSimpleServer server;
    server.BeginListen();
    EXPECT_EQ(server.ListenBinding().IP, "0.0.0.0");
    const uint16_t port = server.ListenBinding().Port;
    ASSERT_NE(port, 0);
    Peer first = Peer::ConnectTo(port);
    server.Listen(5000);
    EXPECT_EQ(server.Binding().PeerIP, "127.0.0.1");
    EXPECT_EQ(server.Binding().Port, port);
    first.Send("hi");
    EXPECT_EQ(server.ReadString(2), "hi");
    EXPECT_THROW(Peer::ConnectTo(port), std::runtime_error);  // listening socket is gone
}

TEST(SimpleServer, ListenTimesOutAcrossSlicesAndClosesTheListener) {
    TIdSimpleServer server;
    server.AcceptWait = 50;
    server.BeginListen();
    const uint16_t port = server.ListenBinding().Port;
    try {
        server.Listen(120);
        ADD_FAILURE() << "accepted nobody";
    } catch (const EIdAcceptTimeout& e) {
        EXPECT_STREQ(e.what(), "Accept timed out.");
    }
    EXPECT_FALSE(server.Listening());
    EXPECT_THROW(Peer::ConnectTo(port), std::runtime_error);
}

TEST(SimpleServer, AbortEndsAnUnlimitedWait) {
    TIdSimpleServer server;
    server.AcceptWait = 20;
    server.BeginListen();
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.Abort();
    });
    EXPECT_THROW(server.Listen(-1), EIdAcceptTimeout);
    aborter.join();
}
