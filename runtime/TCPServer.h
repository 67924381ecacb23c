#pragma once
// The TCP server runtime: listening bindings, one accepting thread per binding, one thread per
// live connection, connect / disconnect events, and the pluggable server IO handler that supplies
// each connection's handler.
//
// Connection threads have a small stack and are parked when their client is done, so the next
// client is served by a waiting thread instead of a new one; parked threads end after a while
// without work, and every thread is joined by the server at stop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Connection.h"

// A listening socket as the accepting thread sees it.
class TIdListener {
  public:
    TIdListener(Socket socket, TIdSocketHandle binding, int stopFd)
        : socket_(std::move(socket)), binding_(std::move(binding)), stopFd_(stopFd) {}

    struct Accepted {
        Socket socket;
        TIdSocketHandle binding;  // local and peer address of the accepted socket
    };
    // Waits without a time limit for the next client and accepts it (non-blocking, close-on-exec).
    // Returns nothing once the server is stopping. Transient failures (a client that reset before
    // it was accepted, descriptors exhausted for a moment) are retried, not reported.
    std::optional<Accepted> AcceptClient();

    const TIdSocketHandle& Binding() const { return binding_; }
    int Handle() const { return socket_.Get(); }

  private:
    Socket socket_;
    TIdSocketHandle binding_;
    int stopFd_;
};

// Supplies the IO handler of every accepted connection.
class TIdServerIOHandler {
  public:
    virtual ~TIdServerIOHandler() = default;
    // At every start of a service the handler is attached to, before it listens. May raise.
    virtual void Init() = 0;
    // On a listener thread, once per client: waits for the next client on `listener` and returns its
    // per-connection handler, or nothing when no client was accepted (the server is stopping).
    virtual std::unique_ptr<TIdIOHandlerSocket> Accept(TIdListener& listener) = 0;
    // At every stop of a service the handler is attached to, after every connection has ended.
    virtual void Shutdown() = 0;
};

// The runtime's own plain handler: connections talk to their sockets directly.
class TIdServerIOHandlerStack : public TIdServerIOHandler {
  public:
    void Init() override {}
    std::unique_ptr<TIdIOHandlerSocket> Accept(TIdListener& listener) override;
    void Shutdown() override {}
};

// The per-connection object: the client connection and its binding.
class TIdContext {
  public:
    explicit TIdContext(std::unique_ptr<TIdTCPConnection> connection) : connection_(std::move(connection)) {}
    virtual ~TIdContext() = default;
    TIdContext(const TIdContext&) = delete;
    TIdContext& operator=(const TIdContext&) = delete;

    TIdTCPConnection& Connection() const { return *connection_; }
    // Local and peer address and port; the peer address stays readable after the connection closed.
    const TIdSocketHandle& Binding() const { return connection_->Binding(); }

  private:
    std::unique_ptr<TIdTCPConnection> connection_;
};

class TIdCustomTCPServer;

// The server's list of bindings. Add() appends one carrying the server's current DefaultPort.
class TIdSocketHandles {
  public:
    explicit TIdSocketHandles(const TIdCustomTCPServer& owner) : owner_(owner) {}
    void Clear() { items_.clear(); }
    TIdSocketHandle& Add();
    size_t Count() const { return items_.size(); }
    TIdSocketHandle& operator[](size_t index) { return items_.at(index); }
    const TIdSocketHandle& operator[](size_t index) const { return items_.at(index); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }

  private:
    const TIdCustomTCPServer& owner_;
    std::deque<TIdSocketHandle> items_;
};

using TIdServerThreadEvent = std::function<void(TIdContext&)>;
using TIdServerExceptionEvent = std::function<void(TIdContext&, const std::exception&)>;
// Our addition: decides on the accepting thread whether a client may be served at all.
using TIdVerifyClientEvent = std::function<bool(const TIdSocketHandle&)>;

template <class Server>
class TIdServer;

class TIdCustomTCPServer {
  public:
    // Stack of every connection thread: the protocols keep their buffers on the heap, so this
    // only has to carry call frames (name resolution included).
    static constexpr size_t kConnectionStackSize = 128 * 1024;
    // Parked connection threads kept for the next clients, and how long one waits for work.
    static constexpr size_t kMaxParkedThreads = 512;
    static constexpr int kParkedThreadIdleSeconds = 30;

    // The length of the listen queue: the system's maximum, so that a burst of clients connecting
    // at once waits in the queue instead of having its connection attempts dropped and retried.
    static int ListenBacklog();

    TIdCustomTCPServer();
    // Connection threads run the subclass's virtual methods, so a server must stop before any part
    // of it is destroyed. Only TIdServer<T> (below) can be instantiated, and it stops first.
    virtual ~TIdCustomTCPServer();
    TIdCustomTCPServer(const TIdCustomTCPServer&) = delete;
    TIdCustomTCPServer& operator=(const TIdCustomTCPServer&) = delete;

    uint16_t DefaultPort = 0;
    // With an empty list, starting adds one binding on every IPv4 address and DefaultPort.
    TIdSocketHandles Bindings;

    // Events: assign them while the server is stopped.
    TIdServerThreadEvent OnConnect;
    TIdServerThreadEvent OnDisconnect;
    TIdServerThreadEvent OnExecute;       // the work of a plain server; engines override DoExecute instead
    TIdServerExceptionEvent OnException;  // a failure that ended a connection's handling
    TIdVerifyClientEvent OnVerifyClient;  // false: the client is closed at once, nothing else runs

    bool Active() const { return active_; }
    // true: Init the IO handler, bind and listen on every binding (backlog 15), start one accepting
    // thread per binding; on any failure everything is undone and the failure raised (a bind
    // failure as EIdCouldNotBindSocket). After a start each binding's Port is the port bound.
    // false: stop accepting, end every live connection, wait for every connection thread (its
    // OnDisconnect included), then Shutdown the IO handler.
    void SetActive(bool value);

    // May be assigned at any time; the accepting threads read it anew for every client. With no
    // handler, the runtime's plain one is used.
    std::shared_ptr<TIdServerIOHandler> IOHandler() const;
    void SetIOHandler(std::shared_ptr<TIdServerIOHandler> handler);

    // Number of connections whose threads have not ended yet.
    size_t ConnectionCount() const;

  protected:
    // Proof that an object is a TIdServer<T>; nothing else can make one.
    class StopsOnDestruction {
        StopsOnDestruction() = default;
        template <class Server>
        friend class TIdServer;
    };
    virtual void MostDerivedStops(StopsOnDestruction) = 0;

    // Called once per activation before anything is bound.
    virtual void DoBeforeActivate() {}
    // The context of a new connection; engines return their own subclass.
    virtual std::unique_ptr<TIdContext> CreateContext(std::unique_ptr<TIdTCPConnection> connection);
    // Fires OnConnect; engines may add their own first steps.
    virtual void DoConnect(TIdContext& context);
    // Called again and again on the connection's thread while it returns true. The plain server
    // runs OnExecute (or drops what arrives when there is none) and goes on while connected.
    virtual bool DoExecute(TIdContext& context);

    void Stop();

  private:
    struct ConnectionRecord;
    struct Worker;
    struct Activation;

    void Start();
    void AcceptLoop(Activation& activation, TIdListener& listener);
    void StartConnection(Activation& activation, std::unique_ptr<TIdIOHandlerSocket> handler);
    void WorkerLoop(Activation& activation, Worker& worker, ConnectionRecord* first);
    void RunConnection(ConnectionRecord& record);
    void ReapExitedWorkers(Activation& activation);

    std::atomic<bool> active_{false};
    mutable std::mutex handlerMutex_;
    std::shared_ptr<TIdServerIOHandler> ioHandler_;
    std::unique_ptr<Activation> activation_;
    mutable std::mutex connectionsMutex_;
    std::list<std::unique_ptr<ConnectionRecord>> connections_;
};

// The one instantiable form of every server: stopping is the first step of its destruction, before
// any member of the server class or its bases is gone. `TIdServer<TIdSocksServer> server;`
template <class Server>
class TIdServer final : public Server {
  public:
    using Server::Server;
    ~TIdServer() override { this->Stop(); }

  private:
    void MostDerivedStops(typename Server::StopsOnDestruction) override {}
};
