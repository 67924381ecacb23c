#include "runtime/TCPServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <new>
#include <tuple>

#include "runtime/Thread.h"

std::optional<TIdListener::Accepted> TIdListener::AcceptClient() {
    for (;;) {
        pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (fds[1].revents != 0) return std::nullopt;  // the server is stopping
        if (r <= 0 || fds[0].revents == 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = ::accept4(socket_.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // TCP_NODELAY comes from the listening socket; the peer address from accept itself.
            Socket socket(fd);
            TIdSocketHandle binding = ReadLocalBinding(fd);
            std::tie(binding.PeerIP, binding.PeerPort) = AddressText(reinterpret_cast<sockaddr*>(&peer));
            return Accepted{std::move(socket), std::move(binding)};
        }
        switch (errno) {
            case EAGAIN:
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;  // the client went away before we took it
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM: {
                // Out of descriptors or memory for now: give running connections a moment to end.
                pollfd stop{stopFd_, POLLIN, 0};
                ::poll(&stop, 1, 100);
                continue;
            }
            default:
                return std::nullopt;
        }
    }
}

std::unique_ptr<TIdIOHandlerSocket> TIdServerIOHandlerStack::Accept(TIdListener& listener) {
    auto accepted = listener.AcceptClient();
    if (!accepted) return nullptr;
    return std::make_unique<TIdIOHandlerSocket>(std::move(accepted->socket), std::move(accepted->binding));
}

TIdSocketHandle& TIdSocketHandles::Add() {
    TIdSocketHandle& binding = items_.emplace_back();
    binding.Port = owner_.DefaultPort;
    return binding;
}

struct TIdCustomTCPServer::ConnectionRecord {
    std::unique_ptr<TIdContext> context;
    std::list<std::unique_ptr<ConnectionRecord>>::iterator self;
};

// A connection thread. It serves one client after another and waits, parked, in between.
struct TIdCustomTCPServer::Worker {
    PosixThread thread;
    bool started = false;  // set by the creator once `thread` is filled in (under the pool lock)
    bool exited = false;   // set by the thread itself as its last step (under the pool lock)
    std::list<std::unique_ptr<Worker>>::iterator self;
};

struct TIdCustomTCPServer::Activation {
    Socket stopEvent;  // readable once the server is stopping; wakes every wait of its threads
    std::shared_ptr<TIdServerIOHandler> handler;
    std::vector<std::unique_ptr<TIdListener>> listeners;
    std::vector<std::unique_ptr<PosixThread>> acceptThreads;
    std::condition_variable allEnded;  // with connectionsMutex_

    // The pool of connection threads.
    std::mutex poolMutex;
    std::condition_variable work;
    std::list<std::unique_ptr<Worker>> workers;
    std::deque<ConnectionRecord*> queued;  // clients handed to parked threads, not yet taken
    size_t parked = 0;
    size_t exited = 0;  // workers that have returned and wait to be joined
    bool stopping = false;

    void SignalStop() const {
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopEvent.Get(), &one, sizeof one);
    }
};

int TIdCustomTCPServer::ListenBacklog() {
    static const int backlog = [] {
        int value = SOMAXCONN;
        if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
            int read = 0;
            if (std::fscanf(file, "%d", &read) == 1 && read > value) value = read;
            std::fclose(file);
        }
        return value;
    }();
    return backlog;
}

TIdCustomTCPServer::TIdCustomTCPServer() : Bindings(*this) {}

TIdCustomTCPServer::~TIdCustomTCPServer() {
    Stop();  // already done by TIdServer<T>; this only covers a failed construction
}

std::shared_ptr<TIdServerIOHandler> TIdCustomTCPServer::IOHandler() const {
    std::lock_guard lock(handlerMutex_);
    return ioHandler_;
}

void TIdCustomTCPServer::SetIOHandler(std::shared_ptr<TIdServerIOHandler> handler) {
    std::lock_guard lock(handlerMutex_);
    ioHandler_ = std::move(handler);
}

size_t TIdCustomTCPServer::ConnectionCount() const {
    std::lock_guard lock(connectionsMutex_);
    return connections_.size();
}

void TIdCustomTCPServer::SetActive(bool value) {
    if (value == active_) return;
    if (value) {
        Start();
    } else {
        Stop();
    }
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::CreateContext(std::unique_ptr<TIdTCPConnection> connection) {
    return std::make_unique<TIdContext>(std::move(connection));
}

void TIdCustomTCPServer::DoConnect(TIdContext& context) {
    if (OnConnect) OnConnect(context);
}

bool TIdCustomTCPServer::DoExecute(TIdContext& context) {
    TIdTCPConnection& connection = context.Connection();
    if (OnExecute) {
        OnExecute(context);
    } else if (connection.CheckForDataOnSource(-1)) {
        connection.ExtractInput(connection.InputBufferSize());
    }
    return connection.Connected();
}

void TIdCustomTCPServer::Start() {
    IgnoreBrokenPipeSignal();

    DoBeforeActivate();
    auto activation = std::make_unique<Activation>();
    int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) throw EIdSocketError(errno);
    activation->stopEvent = Socket(event);
    activation->handler = IOHandler();
    if (!activation->handler) activation->handler = std::make_shared<TIdServerIOHandlerStack>();
    if (Bindings.Count() == 0) Bindings.Add().IP = "0.0.0.0";

    Activation& current = *activation;
    activation_ = std::move(activation);
    try {
        current.handler->Init();
        // Bindings that leave the port to the system share the one it chose for the first of them,
        // so a service listening in both families has one port.
        uint16_t chosenPort = 0;
        for (TIdSocketHandle& binding : Bindings) {
            const bool systemChoice = binding.Port == 0;
            if (systemChoice) binding.Port = chosenPort;
            binding.IPVersion = binding.IP.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
            Socket socket = Socket::CreateStream(binding.IPVersion);
            int on = 1;
            // Lets a restarted service bind while old connections linger in TIME_WAIT; on Linux it
            // does not let two listeners share a port.
            ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (binding.IPVersion == Id_IPv6)
                ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            // Accepted sockets inherit it, which saves a system call per client.
            SetNoDelay(socket.Get());
            sockaddr_storage storage{};
            socklen_t length = 0;
            if (!MakeSockAddr(binding.IP, binding.Port, binding.IPVersion, storage, length) ||
                ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
                ::listen(socket.Get(), ListenBacklog()) != 0) {
                throw EIdCouldNotBindSocket();
            }
            TIdSocketHandle bound = ReadBinding(socket.Get());
            binding.Port = bound.Port;
            if (systemChoice && chosenPort == 0) chosenPort = bound.Port;
            current.listeners.push_back(
                std::make_unique<TIdListener>(std::move(socket), bound, current.stopEvent.Get()));
        }
        for (auto& listener : current.listeners) {
            auto thread = std::make_unique<PosixThread>();
            TIdListener* raw = listener.get();
            if (!thread->Start([this, &current, raw] { AcceptLoop(current, *raw); }, kConnectionStackSize)) {
                throw EIdSocketError(EAGAIN);
            }
            current.acceptThreads.push_back(std::move(thread));
        }
    } catch (...) {
        Stop();  // undoes whatever part of the start happened
        throw;
    }
    active_ = true;
}

void TIdCustomTCPServer::Stop() {
    if (!activation_) return;
    Activation& activation = *activation_;
    activation.SignalStop();
    for (auto& thread : activation.acceptThreads) thread->Join();
    activation.listeners.clear();
    {
        // Every wait of a connection thread wakes on the stop event, so each ends promptly,
        // closes its connection and runs its OnDisconnect.
        std::unique_lock lock(connectionsMutex_);
        activation.allEnded.wait(lock, [this] { return connections_.empty(); });
    }
    {
        std::lock_guard lock(activation.poolMutex);
        activation.stopping = true;
    }
    activation.work.notify_all();
    std::list<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard lock(activation.poolMutex);
        workers.swap(activation.workers);
    }
    workers.clear();  // joins every connection thread
    try {
        activation.handler->Shutdown();
    } catch (...) {
    }
    activation_.reset();
    active_ = false;
}

void TIdCustomTCPServer::AcceptLoop(Activation& activation, TIdListener& listener) {
    for (;;) {
        // Read anew for every client: the handler may be exchanged while the server runs. With none
        // assigned, the one the server started with keeps accepting.
        std::shared_ptr<TIdServerIOHandler> handler = IOHandler();
        if (!handler) handler = activation.handler;
        std::unique_ptr<TIdIOHandlerSocket> accepted;
        try {
            accepted = handler->Accept(listener);
        } catch (...) {
        }
        if (!accepted) {
            pollfd stop{activation.stopEvent.Get(), POLLIN, 0};
            if (::poll(&stop, 1, 0) != 0) return;
            continue;
        }
        bool allowed = true;
        if (OnVerifyClient) {
            try {
                allowed = OnVerifyClient(accepted->Binding());
            } catch (...) {
                allowed = false;
            }
        }
        if (!allowed) {
            accepted->Close();
            continue;
        }
        StartConnection(activation, std::move(accepted));
    }
}

void TIdCustomTCPServer::StartConnection(Activation& activation,
                                         std::unique_ptr<TIdIOHandlerSocket> handler) {
    ReapExitedWorkers(activation);
    // The record is complete before any other thread can see it. Running out of memory for it
    // closes this one client (its socket goes with the handler) and the service goes on.
    std::unique_ptr<ConnectionRecord> owned;
    try {
        owned = std::make_unique<ConnectionRecord>();
        owned->context = CreateContext(std::make_unique<TIdTCPConnection>(std::move(handler)));
    } catch (...) {
        return;
    }
    ConnectionRecord* record = owned.get();
    {
        std::lock_guard lock(connectionsMutex_);
        try {
            connections_.push_back(nullptr);
        } catch (...) {
            return;
        }
        record->self = std::prev(connections_.end());
        *record->self = std::move(owned);
    }

    // A parked thread takes the client if one is free; otherwise a new thread starts with it.
    Worker* worker = nullptr;
    bool started = false;
    try {
        bool handedOver = false;
        {
            std::lock_guard lock(activation.poolMutex);
            if (activation.parked > activation.queued.size()) {
                activation.queued.push_back(record);
                handedOver = true;
            }
        }
        if (handedOver) {
            // Woken outside the lock, so the parked thread does not wake only to wait for it.
            activation.work.notify_one();
            return;
        }
        {
            std::lock_guard lock(activation.poolMutex);
            activation.workers.push_back(std::make_unique<Worker>());
            worker = activation.workers.back().get();
            worker->self = std::prev(activation.workers.end());
        }
        started = worker->thread.Start(
            [this, &activation, worker, record] { WorkerLoop(activation, *worker, record); },
            kConnectionStackSize);
    } catch (...) {
        started = false;
    }
    if (worker != nullptr) {
        std::lock_guard lock(activation.poolMutex);
        if (started) {
            worker->started = true;  // from here on the thread may be joined by others
        } else {
            activation.workers.erase(worker->self);
        }
    }
    if (!started) {
        // No thread for this client: close it and keep serving the others.
        std::unique_ptr<ConnectionRecord> dropped;
        std::lock_guard lock(connectionsMutex_);
        dropped = std::move(*record->self);
        connections_.erase(record->self);
        if (connections_.empty()) activation.allEnded.notify_all();
    }
}

void TIdCustomTCPServer::WorkerLoop(Activation& activation, Worker& worker, ConnectionRecord* first) {
    TIdAbortScope abortScope(activation.stopEvent.Get());
    ConnectionRecord* record = first;
    for (;;) {
        RunConnection(*record);
        {
            std::lock_guard lock(connectionsMutex_);
            connections_.erase(record->self);  // frees the record
            if (connections_.empty()) activation.allEnded.notify_all();
        }
        record = nullptr;
        std::unique_lock lock(activation.poolMutex);
        if (activation.parked >= kMaxParkedThreads) break;
        ++activation.parked;
        const bool woken =
            activation.work.wait_for(lock, std::chrono::seconds(kParkedThreadIdleSeconds),
                                     [&] { return activation.stopping || !activation.queued.empty(); });
        --activation.parked;
        if (!woken || activation.queued.empty()) break;  // idle too long, or the server stops
        record = activation.queued.front();
        activation.queued.pop_front();
    }
    std::lock_guard lock(activation.poolMutex);
    worker.exited = true;  // whoever sees this (and `started`) may join and free the thread
    ++activation.exited;
}

void TIdCustomTCPServer::ReapExitedWorkers(Activation& activation) {
    std::list<std::unique_ptr<Worker>> done;
    {
        std::lock_guard lock(activation.poolMutex);
        if (activation.exited == 0) return;  // the common case: no walk over the whole pool
        for (auto it = activation.workers.begin(); it != activation.workers.end();) {
            auto next = std::next(it);
            if ((*it)->started && (*it)->exited) {
                done.splice(done.end(), activation.workers, it);
                --activation.exited;
            }
            it = next;
        }
    }
    done.clear();  // joins threads that have already returned
}

void TIdCustomTCPServer::RunConnection(ConnectionRecord& record) {
    TIdContext& context = *record.context;
    try {
        DoConnect(context);
        while (DoExecute(context)) {
        }
    } catch (const std::exception& e) {
        if (OnException) {
            try {
                OnException(context, e);
            } catch (...) {
            }
        }
    } catch (...) {
    }
    try {
        context.Connection().Disconnect();
    } catch (...) {
    }
    try {
        if (OnDisconnect) OnDisconnect(context);
    } catch (...) {
    }
    record.context.reset();
}
