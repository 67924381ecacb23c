/*
 * Drives TIdTCPClient and TIdSimpleServer over loopback sockets, with names answered by a test
 * resolver. Connect failures must throw EIdException with a set message and leave no handle open.
 * A name's addresses are tried in turn, and the first one that connects is kept. Literal addresses
 * skip the look-up, and a stop on an eventfd ends a connect stuck in a look-up. The simple server
 * accepts one peer, can time out, and can be aborted.
 */
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <future>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TestResolver.h"

using testing_loopback::BlackHole;
using testing_loopback::Listener;
using testing_loopback::Peer;
using testing_resolver::ScopedTestResolver;
using testing_resolver::TestResolver;

namespace {
// The listener is destroyed on return, so connecting to its old port is refused. That refusal
// produces error 111 in the messages below.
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
    // An empty host and port 0 are argument errors. A refused connect reports the error number and
    // its text, joined by CR LF.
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
        // No socket may stay open in the client after a failed Connect.
        EXPECT_EQ(client.Handle(), -1) << c.what;
    }
}

TEST(TCPClient, ConnectTimesOutWhenTheListenerBacklogIsFull) {
    BlackHole hole;
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = hole.Port();
    // With the backlog full, the connect is neither accepted nor refused. Only the 300 limit ends
    // it, with EIdConnectTimeout.
    client.ConnectTimeout = 300;
    try {
        client.Connect();
        ADD_FAILURE() << "connected past a full backlog";
    } catch (const EIdConnectTimeout& e) {
        EXPECT_STREQ(e.what(), "Connect timed out.");
    }
}

TEST(TCPClient, TriesTheAddressesOfANameInTurnAndKeepsTheFirstThatConnects) {
    SKIP_WITHOUT_IPV6_LOOPBACK();
    ScopedTestResolver resolver;
    Listener open4;
    Listener open6(16, "::1");
    BlackHole hole;
    const uint16_t closed = ClosedPort();
    struct Case {
        const char* what;
        std::vector<TestResolver::Entry> addresses;
        const char* peerIP;
        uint16_t peerPort;
    } cases[] = {
        {"a name with only ::1", {{"::1", open6.Port()}}, "::1", open6.Port()},
        {"first refuses, second answers",
         {{"127.0.0.1", closed}, {"127.0.0.1", open4.Port()}},
         "127.0.0.1",
         open4.Port()},
        {"IPv6 refuses, IPv4 answers",
         {{"::1", closed}, {"127.0.0.1", open4.Port()}},
         "127.0.0.1",
         open4.Port()},
        // The second attempt starts after the first has gone unanswered for a while, well within
        // the limit, and wins.
        {"first black-holes, second answers",
         {{"127.0.0.1", hole.Port()}, {"::1", open6.Port()}},
         "::1",
         open6.Port()},
    };
    for (const Case& c : cases) {
        // Each case maps far.test to its own list of address and port entries. The port of the
        // winning entry is the one dialled, so the Port of 80 set below never appears in PeerPort.
        resolver->Map("far.test", c.addresses);
        TIdTCPClient client;
        client.Host = "far.test";
        client.Port = 80;
        client.ConnectTimeout = 5000;
        try {
            client.Connect();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
            continue;
        }
        EXPECT_EQ(client.Binding().PeerIP, c.peerIP) << c.what;
        EXPECT_EQ(client.Binding().PeerPort, c.peerPort) << c.what;
        // The socket's family follows the address that won: IPv6 for ::1 and IPv4 for 127.0.0.1.
        EXPECT_EQ(client.SocketIPVersion(), std::string(c.peerIP) == "::1" ? Id_IPv6 : Id_IPv4) << c.what;
    }
}

TEST(TCPClient, NameFailures) {
    SKIP_WITHOUT_IPV6_LOOPBACK();
    ScopedTestResolver resolver;
    BlackHole hole;
    const uint16_t closed = ClosedPort();
    // Both refusing.test entries point at the closed port and both silent.test entries at the
    // black hole. hanging.test never answers its look-up, and unknown.test is not mapped at all.
    resolver->Map("refusing.test", {{"::1", closed}, {"127.0.0.1", closed}});
    resolver->Map("silent.test", {{"127.0.0.1", hole.Port()}, {"127.0.0.1", hole.Port()}});
    resolver->Hang("hanging.test");
    struct Case {
        const char* host;
        std::string message;
    } cases[] = {
        {"refusing.test", "Socket Error # 111\r\nConnection refused"},  // every address refused
        {"silent.test", "Connect timed out."},   // no attempt answered within the limit
        {"hanging.test", "Connect timed out."},  // the look-up itself did not answer in time
        {"unknown.test", "Could not resolve host \"unknown.test\": unknown to the test resolver"},
    };
    for (const Case& c : cases) {
        TIdTCPClient client;
        client.Host = c.host;
        client.Port = 80;
        // One limit of 600 covers the look-up and every attempt. So a hanging look-up ends with
        // the same message as silent addresses.
        client.ConnectTimeout = 600;
        try {
            client.Connect();
            ADD_FAILURE() << c.host << ": connected";
        } catch (const EIdException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.host;
        }
        EXPECT_EQ(client.Handle(), -1) << c.host;
    }
}

TEST(TCPClient, LiteralsConnectInTheirOwnFamilyWithoutALookUp) {
    SKIP_WITHOUT_IPV6_LOOPBACK();
    ScopedTestResolver resolver;
    Listener open6(16, "::1");
    Listener open4;
    for (const auto& [literal, port] : {std::pair<std::string, uint16_t>{"::1", open6.Port()},
                                        {"0:0:0:0:0:0:0:1", open6.Port()},
                                        {"127.0.0.1", open4.Port()}}) {
        TIdTCPClient client;
        client.Host = literal;
        client.IPVersion = Id_IPv4;  // the family the caller had in mind does not matter for a literal
        client.Port = port;
        client.Connect();
        EXPECT_EQ(client.Binding().PeerPort, port) << literal;
    }
    // Started() staying 0 shows that no literal, in either spelling, reached the resolver.
    EXPECT_EQ(resolver->Started(), 0u);
}

TEST(TCPClient, AStopEndsAConnectWhoseLookUpHangs) {
    ScopedTestResolver resolver;
    resolver->Hang("hanging.test");
    // The eventfd is the stop signal, and the connecting thread runs inside a TIdAbortScope bound
    // to it. Its outcome, either the message or "connected", comes back through the promise.
    Socket stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::promise<std::string> outcome;
    std::thread connecting([&] {
        TIdAbortScope scope(stop.Get());
        TIdTCPClient client;
        client.Host = "hanging.test";
        client.Port = 80;
        try {
            client.Connect();
            outcome.set_value("connected");
        } catch (const std::exception& e) {
            outcome.set_value(e.what());
        }
    });
    // Waiting until the look-up hangs makes sure the stop lands during it, not before Connect
    // starts.
    ASSERT_TRUE(resolver->WaitForHanging(1));
    const uint64_t one = 1;
    // An eventfd write must be exactly 8 bytes. Adding 1 to the counter makes the descriptor
    // readable.
    ASSERT_EQ(::write(stop.Get(), &one, sizeof one), 8);
    auto result = outcome.get_future();
    // The look-up still hangs: the connect must have given up on it rather than waited.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // An aborted connect reports "Not Connected", not a timeout.
    EXPECT_EQ(result.get(), "Not Connected");
    connecting.join();
    // Let the abandoned look-up finish; it leaves nothing waiting behind.
    resolver->Release();
    EXPECT_TRUE(resolver->WaitForAllReturned());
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
        // If ::1 cannot be bound, BeginListen throws EIdCouldNotBindSocket and the rest of the
        // test is skipped.
        v6.BeginListen();
    } catch (const EIdCouldNotBindSocket&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // Listen blocks until a peer arrives, so it runs on its own thread while this thread connects.
    // The join waits for it to return.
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
    // The peer connects before Listen is called. The kernel queue holds the connection until
    // Listen accepts it, and the accepted end keeps the listening port as its local port.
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
        // The 120 spans more than two AcceptWait periods of 50. The listen still ends in
        // EIdAcceptTimeout, and the listener is closed afterwards.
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
    // Listen(-1) has no time limit. The Abort from the other thread ends it, with the same
    // EIdAcceptTimeout a timeout gives.
    EXPECT_THROW(server.Listen(-1), EIdAcceptTimeout);
    aborter.join();
}
