#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Loopback.h"
#include "runtime/TCPServer.h"

using testing_loopback::Listener;
using testing_loopback::Peer;

namespace {
// A line echo server on 127.0.0.1 that records its events.
class EchoServerBase : public TIdCustomTCPServer {
  public:
    std::atomic<int> connects{0}, disconnects{0};
    std::mutex mutex;
    std::vector<std::string> peers;

    EchoServerBase() {
        OnConnect = [this](TIdContext&) { ++connects; };
        OnDisconnect = [this](TIdContext& c) {
            std::lock_guard lock(mutex);
            peers.push_back(c.Binding().PeerIP);  // after the close: must still be there
            ++disconnects;
        };
        OnExecute = [](TIdContext& c) { c.Connection().WriteLn("echo " + c.Connection().ReadLn()); };
    }
    uint16_t StartOn(uint16_t port = 0, const char* ip = "127.0.0.1") {
        DefaultPort = port;
        Bindings.Clear();
        Bindings.Add().IP = ip;
        SetActive(true);
        return Bindings[0].Port;
    }
};

using EchoServer = TIdServer<EchoServerBase>;

std::string Exchange(const Peer& peer, const std::string& line) {
    peer.Send(line + "\r\n");
    std::string reply;
    char c;
    while (::recv(peer.Fd(), &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    return reply;
}

// Counts the calls the runtime makes on its IO handler.
class CountingHandler : public TIdServerIOHandlerStack {
  public:
    std::atomic<int> inits{0}, accepts{0}, shutdowns{0};
    void Init() override { ++inits; }
    std::unique_ptr<TIdIOHandlerSocket> Accept(TIdListener& listener) override {
        auto handler = TIdServerIOHandlerStack::Accept(listener);
        if (handler) ++accepts;
        return handler;
    }
    void Shutdown() override { ++shutdowns; }
};
}  // namespace

TEST(TCPServer, StopEndsEveryConnectionAndReturnsAfterEveryDisconnect) {
    EchoServer server;
    auto handler = std::make_shared<CountingHandler>();
    server.SetIOHandler(handler);
    uint16_t port = server.StartOn();
    ASSERT_NE(port, 0);
    std::vector<Peer> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Peer::ConnectTo(port));
        EXPECT_EQ(Exchange(clients.back(), "hi " + std::to_string(i)), "echo hi " + std::to_string(i) + "\r");
    }
    EXPECT_EQ(server.ConnectionCount(), 3u);
    server.SetActive(false);
    // Everything below is already true when the stop returns: nothing to wait for.
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.connects, 3);
    EXPECT_EQ(server.disconnects, 3);
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_EQ(server.peers, std::vector<std::string>(3, "127.0.0.1"));
    EXPECT_EQ(handler->inits, 1);
    EXPECT_EQ(handler->accepts, 3);
    EXPECT_EQ(handler->shutdowns, 1);
    for (auto& client : clients) EXPECT_EQ(client.ReceiveAll(), "");  // closed, nothing sent
    EXPECT_THROW(Peer::ConnectTo(port), std::runtime_error);
}

TEST(TCPServer, BindOnAPortInUseFailsAndLeavesNothingListening) {
    EchoServer first;
    uint16_t taken = first.StartOn();
    EchoServer second;
    auto handler = std::make_shared<CountingHandler>();
    second.SetIOHandler(handler);
    second.DefaultPort = 0;
    second.Bindings.Clear();
    second.Bindings.Add().IP = "127.0.0.2";  // binds fine...
    auto& clash = second.Bindings.Add();     // ...then this one fails
    clash.IP = "127.0.0.1";
    clash.Port = taken;
    try {
        second.SetActive(true);
        ADD_FAILURE() << "second listener on the same port";
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(handler->inits, 1);
    EXPECT_EQ(handler->shutdowns, 1);
    uint16_t undone = second.Bindings[0].Port;
    ASSERT_NE(undone, 0);
    EXPECT_THROW(Peer::ConnectTo(undone, "127.0.0.2"), std::runtime_error);
    // The first server is untouched.
    Peer client = Peer::ConnectTo(taken);
    EXPECT_EQ(Exchange(client, "still"), "echo still\r");
}

TEST(TCPServer, StartStopStartAgainOnTheSamePort) {
    EchoServer server;
    uint16_t port = server.StartOn();
    for (int round = 0; round < 3; ++round) {
        {
            Peer client = Peer::ConnectTo(port);
            EXPECT_EQ(Exchange(client, "r"), "echo r\r");
        }
        server.SetActive(false);
        EXPECT_EQ(server.StartOn(port), port);  // old connections in TIME_WAIT do not block it
    }
    server.SetActive(false);
    EXPECT_EQ(server.connects, server.disconnects);
}

TEST(TCPServer, DisconnectFiresOnceAlsoWhenConnectFailsAndRefusedClientsSeeNothing) {
    EchoServer server;
    server.OnConnect = [&](TIdContext&) {
        ++server.connects;
        throw EIdException("connect handler failed");
    };
    std::atomic<int> verified{0};
    server.OnVerifyClient = [&](const TIdSocketHandle& binding) {
        ++verified;
        return binding.PeerIP == "127.0.0.1";
    };
    uint16_t port = server.StartOn(0, "0.0.0.0");
    Peer allowed = Peer::ConnectTo(port, "127.0.0.1");
    EXPECT_EQ(allowed.ReceiveAll(), "");
    Peer refused = Peer::ConnectTo(port, "127.0.0.1", "127.0.0.3");
    EXPECT_EQ(refused.ReceiveAll(), "");
    server.SetActive(false);
    EXPECT_EQ(verified, 2);
    EXPECT_EQ(server.connects, 1);
    EXPECT_EQ(server.disconnects, 1);
}

TEST(TCPServer, StopDoesNotWaitForAConnectionBlockedOnAnOutboundRead) {
    Listener silentOrigin;
    EchoServer server;
    std::atomic<bool> waiting{false};
    server.OnExecute = [&](TIdContext& c) {
        TIdTCPClient origin;
        origin.Host = "127.0.0.1";
        origin.Port = silentOrigin.Port();
        origin.Connect();
        c.Connection().WriteLn("connected");
        waiting = true;
        origin.ReadLn();  // the origin never answers
    };
    uint16_t port = server.StartOn();
    Peer client = Peer::ConnectTo(port);
    EXPECT_EQ(client.ReceiveExactly(11), "connected\r\n");
    server.SetActive(false);  // must return although the origin is silent
    EXPECT_TRUE(waiting);
    EXPECT_EQ(server.disconnects, 1);
}

TEST(TCPServer, HandlerCanBeExchangedWhileRunning) {
    EchoServer server;
    auto first = std::make_shared<CountingHandler>();
    auto second = std::make_shared<CountingHandler>();
    server.SetIOHandler(first);
    uint16_t port = server.StartOn();
    {
        Peer a = Peer::ConnectTo(port);
        EXPECT_EQ(Exchange(a, "1"), "echo 1\r");
    }
    // The accepting thread is already waiting inside the first handler; the next client after
    // that one is taken through the second.
    server.SetIOHandler(second);
    for (int i = 0; i < 2; ++i) {
        Peer b = Peer::ConnectTo(port);
        EXPECT_EQ(Exchange(b, "2"), "echo 2\r");
    }
    server.SetIOHandler(nullptr);  // none assigned: still accepting
    Peer c = Peer::ConnectTo(port);
    EXPECT_EQ(Exchange(c, "3"), "echo 3\r");
    server.SetActive(false);
    // With none assigned the handler the server started with goes on accepting.
    EXPECT_EQ(first->accepts + second->accepts, 4);
    EXPECT_GE(second->accepts, 1);
    EXPECT_EQ(first->shutdowns, 1);  // the handler the server started with
    EXPECT_EQ(second->shutdowns, 0);
}
