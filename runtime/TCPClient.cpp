#include "runtime/TCPClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace {
struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr Resolve(const std::string& host, uint16_t port, TIdIPVersion version) {
    addrinfo hints{};
    hints.ai_family = version == Id_IPv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
    if (error != 0)
        throw EIdResolveError(host, error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error));
    return AddrInfoPtr(result);
}
}  // namespace

void TIdTCPClient::Connect() {
    if (Host.empty()) throw EIdHostRequired();
    if (Port == 0) throw EIdPortRequired();
    Disconnect();
    AddrInfoPtr addresses = Resolve(Host, Port, IPVersion);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeout);
    int lastError = ECONNREFUSED;
    for (addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        Socket socket = Socket::CreateStream(address->ai_family == AF_INET6 ? Id_IPv6 : Id_IPv4);
        int r = ::connect(socket.Get(), address->ai_addr, address->ai_addrlen);
        if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
            lastError = errno;
            continue;
        }
        if (r != 0) {
            int waitMs = -1;
            if (ConnectTimeout > 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                waitMs = static_cast<int>(std::max<long long>(left, 0));
            }
            if (!WaitForSocket(socket.Get(), POLLOUT, waitMs)) throw EIdConnectTimeout();
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                lastError = error;
                continue;
            }
        }
        SetNoDelay(socket.Get());
        TIdSocketHandle binding = ReadBinding(socket.Get());
        SetIOHandler(std::make_unique<TIdIOHandlerSocket>(std::move(socket), binding));
        return;
    }
    throw EIdSocketError(lastError);
}

void TIdSimpleServer::BeginListen() {
    listening_ = false;
    abortRequested_ = false;
    Socket socket = Socket::CreateStream(IPVersion);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!MakeSockAddr(BoundIP, BoundPort, IPVersion, storage, length) ||
        ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(socket.Get(), 1) != 0) {
        throw EIdCouldNotBindSocket();
    }
    listenBinding_ = ReadBinding(socket.Get());
    SetBinding(listenBinding_);
    listenSocket_ = std::move(socket);
    listening_ = true;
}

void TIdSimpleServer::Listen(int timeoutMs) {
    if (!listening_) BeginListen();
    // The listening socket goes away whatever happens: only one peer is ever accepted.
    struct CloseListener {
        TIdSimpleServer& server;
        ~CloseListener() {
            server.listenSocket_.Close();
            server.listening_ = false;
        }
    } closeListener{*this};

    const int fd = listenSocket_.Get();
    bool pending = false;
    if (timeoutMs == -1 || timeoutMs == -2) {
        while (!pending && !abortRequested_) pending = WaitForSocket(fd, POLLIN, AcceptWait);
    } else {
        int remaining = std::max(timeoutMs, 0);
        while (!pending && remaining > AcceptWait && !abortRequested_) {
            pending = WaitForSocket(fd, POLLIN, AcceptWait);
            remaining -= AcceptWait;
        }
        if (!pending && !abortRequested_) pending = WaitForSocket(fd, POLLIN, remaining);
    }
    if (!pending) throw EIdAcceptTimeout();
    int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) throw EIdSocketError(errno);
    Socket socket(accepted);
    SetNoDelay(accepted);
    TIdSocketHandle binding = ReadBinding(accepted);
    SetIOHandler(std::make_unique<TIdIOHandlerSocket>(std::move(socket), binding));
}

void TIdSimpleServer::EndListen() {
    listenSocket_.Close();
    listening_ = false;
    abortRequested_ = false;
}
