#include "runtime/TCPServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "runtime/Thread.h"

std::optional<TIdListener::Accepted> TIdListener::AcceptClient() {
    for (;;) {
        pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (fds[1].revents != 0) return std::nullopt;  // the server is stopping
        if (r <= 0 || fds[0].revents == 0) continue;
        int fd = ::accept4(socket_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            Socket socket(fd);
            SetNoDelay(fd);
            TIdSocketHandle binding = ReadBinding(fd);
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
    PosixThread thread;
    Activation* activation = nullptr;
    std::list<std::unique_ptr<ConnectionRecord>>::iterator self;
};

struct TIdCustomTCPServer::Activation {
    Socket stopEvent;  // readable once the server is stopping; wakes every wait of its threads
    std::shared_ptr<TIdServerIOHandler> handler;
    std::vector<std::unique_ptr<TIdListener>> listeners;
    std::vector<std::unique_ptr<PosixThread>> acceptThreads;
    std::condition_variable allEnded;

    void SignalStop() const {
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopEvent.Get(), &one, sizeof one);
    }
};

TIdCustomTCPServer::TIdCustomTCPServer() : Bindings(*this) {}

TIdCustomTCPServer::~TIdCustomTCPServer() {
    Stop();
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
    // A peer that vanishes while we write must end that connection, not the process.
    static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipeIgnored;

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
            sockaddr_storage storage{};
            socklen_t length = 0;
            if (!MakeSockAddr(binding.IP, binding.Port, binding.IPVersion, storage, length) ||
                ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
                ::listen(socket.Get(), kListenBacklog) != 0) {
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
    activation_->SignalStop();
    for (auto& thread : activation_->acceptThreads) thread->Join();
    activation_->listeners.clear();
    {
        // Every wait of a connection thread wakes on the stop event, so each ends promptly,
        // closes its connection and runs its OnDisconnect.
        std::unique_lock lock(connectionsMutex_);
        activation_->allEnded.wait(lock, [this] { return connections_.empty(); });
    }
    ReapFinished();
    try {
        activation_->handler->Shutdown();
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
        ReapFinished();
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
    auto record = std::make_unique<ConnectionRecord>();
    record->activation = &activation;
    try {
        record->context = CreateContext(std::make_unique<TIdTCPConnection>(std::move(handler)));
    } catch (...) {
        return;  // the connection closes with its handler
    }
    ConnectionRecord* raw = record.get();
    {
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back(std::move(record));
        raw->self = std::prev(connections_.end());
    }
    if (!raw->thread.Start([this, raw] { RunConnection(*raw); }, kConnectionStackSize)) {
        // No thread for this client: close it and keep serving the others.
        std::unique_ptr<ConnectionRecord> owned;
        std::lock_guard lock(connectionsMutex_);
        owned = std::move(*raw->self);
        connections_.erase(raw->self);
        activation.allEnded.notify_all();
    }
}

void TIdCustomTCPServer::RunConnection(ConnectionRecord& record) {
    {
        TIdAbortScope abortScope(record.activation->stopEvent.Get());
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
    std::lock_guard lock(connectionsMutex_);
    Activation& activation = *record.activation;
    finished_.push_back(std::move(*record.self));
    connections_.erase(record.self);
    if (connections_.empty()) activation.allEnded.notify_all();
    // `record` now belongs to finished_; whoever reaps it joins this thread first.
}

void TIdCustomTCPServer::ReapFinished() {
    std::vector<std::unique_ptr<ConnectionRecord>> done;
    {
        std::lock_guard lock(connectionsMutex_);
        done.swap(finished_);
    }
    done.clear();  // each record's thread is joined as it is destroyed
}
