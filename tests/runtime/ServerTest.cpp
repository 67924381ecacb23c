#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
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

TEST(TCPServer, TwoBindingsAndThousandsOfClientsThatResetAtOnce) {
    // Connections that end while their accepting thread is still busy with them, on two accepting
    // threads at once: under ThreadSanitizer this shows any record shared before it was complete.
    EchoServer server;
    server.DefaultPort = 0;
    server.Bindings.Clear();
    server.Bindings.Add().IP = "127.0.0.1";
    server.Bindings.Add().IP = "127.0.0.2";
    server.SetActive(true);
    const uint16_t ports[2] = {server.Bindings[0].Port, server.Bindings[1].Port};
    const char* ips[2] = {"127.0.0.1", "127.0.0.2"};
    constexpr int kClientsPerBinding = 1500;
    auto resetting = [&](int b) {
        for (int i = 0; i < kClientsPerBinding; ++i) {
            Peer peer = Peer::ConnectTo(ports[b], ips[b]);
            if (i % 2 == 0) peer.Send("half a line");
            linger reset{1, 0};  // close with a reset instead of an orderly end
            ::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    };
    std::thread first(resetting, 0), second(resetting, 1);
    first.join();
    second.join();
    Peer last = Peer::ConnectTo(ports[1], ips[1]);
    EXPECT_EQ(Exchange(last, "still there"), "echo still there\r");
    server.SetActive(false);
    EXPECT_GT(server.connects, 0);
    EXPECT_EQ(server.connects, server.disconnects);
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(TCPServer, ABurstOfClientsWaitsInTheListenQueue) {
    // While the accepting thread is held, every client of a burst must still complete its
    // connection: with a short queue the surplus connection attempts would be dropped and retried
    // only a second later.
    EXPECT_GE(TIdCustomTCPServer::ListenBacklog(), SOMAXCONN);
    EchoServer server;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    server.OnVerifyClient = [&](const TIdSocketHandle&) {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return true;
    };
    const uint16_t port = server.StartOn();
    Peer first = Peer::ConnectTo(port);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    const int burst = std::min(100, TIdCustomTCPServer::ListenBacklog() - 2);
    std::vector<Peer> clients;
    std::vector<pollfd> pending;
    for (int i = 0; i < burst; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        clients.emplace_back(fd);
        pending.push_back({fd, POLLOUT, 0});
    }
    // Half a second is far below the one-second retry of a dropped attempt.
    int connected = 0;
    for (auto& p : pending) {
        if (::poll(&p, 1, 500) == 1 && (p.revents & POLLOUT) != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) ++connected;
        }
    }
    EXPECT_EQ(connected, burst);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    clients.clear();
    server.SetActive(false);
    EXPECT_EQ(server.connects, server.disconnects);
}

TEST(TCPServer, FinishedConnectionThreadsServeTheNextClients) {
    EchoServer server;
    std::mutex mutex;
    std::set<long> threads;
    server.OnConnect = [&](TIdContext&) {
        std::lock_guard lock(mutex);
        threads.insert(::syscall(SYS_gettid));
    };
    const uint16_t port = server.StartOn();
    constexpr int kClients = 20;
    for (int i = 0; i < kClients; ++i) {
        Peer client = Peer::ConnectTo(port);
        EXPECT_EQ(Exchange(client, "x"), "echo x\r");
    }
    server.SetActive(false);
    // Clients one after another: a parked thread takes each next one (give or take a client that
    // arrived before the previous thread had parked).
    EXPECT_LT(threads.size(), static_cast<size_t>(kClients / 2));
    EXPECT_EQ(server.disconnects, kClients);
    // A stopped server starts again with a fresh pool.
    server.StartOn();
    server.SetActive(false);
}
