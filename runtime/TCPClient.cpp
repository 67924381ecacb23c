/*
 * Opens an outbound TCP connection, or accepts a single inbound one on a listener used once.
 * Connect charges name resolution and every connect attempt against one deadline. It starts
 * non-blocking attempts in the resolver's order and keeps the first socket that completes.
 * WaitForAttempts polls the pending sockets together with this thread's abort descriptor, and the
 * pollfd at each index belongs to the attempt at the same index. Adopt and Listen both finish by
 * giving the socket, with no-delay set and its binding read, to a new socket IO handler.
 */
#include "runtime/TCPClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "runtime/Resolver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, never negative.
int MillisecondsUntil(Clock::time_point deadline) {
    // After the deadline has passed this is negative; the clamp turns it into 0 (poll returns at
    // once) rather than a negative value, which poll would treat as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// One connection attempt under way.
struct Attempt {
    Socket socket;
    const TIdAddress* address;
};

// Waits until any attempt's socket is writable (connected or failed) or the time is up, waking
// also when the service running this thread stops (EIdNotConnected).
void WaitForAttempts(std::vector<Attempt>& attempts, std::vector<pollfd>& fds, int timeoutMs) {
    fds.clear();
    for (const Attempt& attempt : attempts) fds.push_back({attempt.socket.Get(), POLLOUT, 0});
    const int abortFd = CurrentAbortFd();
    if (abortFd >= 0) fds.push_back({abortFd, POLLIN, 0});
    // On EINTR poll is restarted with the full timeout again.
    while (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno != EINTR) throw EIdSocketError(errno);
    }
    if (abortFd >= 0 && fds.back().revents != 0) throw EIdNotConnected();
}

}  // namespace

void TIdTCPClient::Connect() {
    if (Host.empty()) throw EIdHostRequired();
    if (Port == 0) throw EIdPortRequired();
    Disconnect();

    const bool limited = ConnectTimeout > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeout);
    TIdAddressList addresses;
    try {
        // While limited, the resolver gets at least 1 ms even if the deadline has already passed;
        // -1 means no limit.
        addresses = ResolveHost(Host, Port, limited ? std::max(MillisecondsUntil(deadline), 1) : -1);
    } catch (const EIdResolveTimeout&) {
        throw EIdConnectTimeout();
    }

    // Happy Eyeballs (RFC 8305) without the racing of families: the addresses are tried in the
    // resolver's order; the next one starts when the previous attempt failed or has gone
    // kAttemptDelayMs without an answer, and the first connection that completes is kept.
    std::vector<Attempt> pending;
    std::vector<pollfd> fds;
    size_t next = 0;
    Clock::time_point nextStart = Clock::now();
    // If no address produced an error, including an empty address list, the final throw reports
    // ECONNREFUSED.
    int lastError = ECONNREFUSED;
    for (;;) {
        // Another attempt starts when none is pending or nextStart has arrived. With a delay of
        // 250, a second address starts 250 ms after the first if the first is still unanswered.
        while (next < addresses.size() && (pending.empty() || Clock::now() >= nextStart)) {
            const TIdAddress& address = addresses[next++];
            Socket socket;
            try {
                socket = Socket::CreateStream(address.IPVersion());
            } catch (const EIdSocketError& failure) {
                lastError = failure.LastError();  // e.g. a family this system does not have
                continue;
            }
            if (::connect(socket.Get(), address.Get(), address.Length) == 0) {
                Adopt(std::move(socket));
                return;
            }
            // EINPROGRESS is the normal result for a non-blocking connect, and after EINTR the
            // connect goes on in the background, so both cases are polled.
            if (errno != EINPROGRESS && errno != EINTR) {
                lastError = errno;
                continue;
            }
            pending.push_back({std::move(socket), &address});
            nextStart = Clock::now() + std::chrono::milliseconds(kAttemptDelayMs);
        }
        if (pending.empty()) throw EIdSocketError(lastError);
        if (limited && MillisecondsUntil(deadline) == 0) throw EIdConnectTimeout();

        // Waits until the earlier of the deadline and the next start. The wait is -1 only when
        // there is no limit and no address is left.
        int waitMs = limited ? MillisecondsUntil(deadline) : -1;
        if (next < addresses.size()) {
            const int untilNext = MillisecondsUntil(nextStart);
            waitMs = waitMs < 0 ? untilNext : std::min(waitMs, untilNext);
        }
        WaitForAttempts(pending, fds, waitMs);

        // Walks backwards so that erasing entry i leaves the entries not yet visited at their
        // indices, which still match fds.
        for (size_t i = pending.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            // SO_ERROR holds the result of the asynchronous connect; 0 means it connected.
            if (::getsockopt(pending[i].socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error == 0) {
                Adopt(std::move(pending[i].socket));  // the others close as `pending` goes
                return;
            }
            lastError = error;
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            // Makes the while loop above start the next address on its next pass.
            nextStart = Clock::now();  // a failure lets the next address start at once
        }
    }
}

void TIdTCPClient::Adopt(Socket socket) {
    SetNoDelay(socket.Get());
    TIdSocketHandle binding = ReadBinding(socket.Get());
    SetIOHandler(std::make_unique<TIdIOHandlerSocket>(std::move(socket), binding));
}

void TIdSimpleServer::BeginListen() {
    // listening_ becomes true only after bind, listen and the read of the binding have all
    // succeeded, so a bind failure leaves it false.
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
    // Waits without a limit in slices of AcceptWait, checking Abort between slices. An abort
    // leaves pending false, which ends in EIdAcceptTimeout.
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
