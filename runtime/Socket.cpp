/*
 * Wraps descriptors, socket addresses and waits for the runtime's non-blocking sockets. Socket
 * owns one descriptor, and moving it swaps in -1, so exactly one owner closes it. Addresses pass
 * between text and sockaddr through inet_pton and inet_ntop, and ReadBinding and ReadLocalBinding
 * keep them as text through AddressText. TIdAbortScope sets a thread-local abort descriptor that
 * WaitForSocket and WaitReadable add to each poll, so a stopping service wakes a waiting thread
 * with EIdNotConnected.
 */
#include "runtime/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "runtime/Exceptions.h"

// The self check keeps a self-move from closing the very descriptor it would then take.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::Close() {
    // Setting fd_ to -1 before close makes a second Close, or the destructor after it, do nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Socket Socket::CreateStream(TIdIPVersion version) {
    int fd = ::socket(version == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw EIdSocketError(errno);
    return Socket(fd);
}

bool IsIPv4Literal(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIPv6Literal(const std::string& text) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool MakeSockAddr(const std::string& ip, uint16_t port, TIdIPVersion version, sockaddr_storage& storage,
                  socklen_t& length) {
    std::memset(&storage, 0, sizeof storage);
    if (version == Id_IPv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        // Text that is not a literal of the chosen family returns false, and length is then not
        // set.
        if (!ip.empty() && ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return false;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!ip.empty() && ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return false;
        length = sizeof(sockaddr_in);
    }
    return true;
}

std::pair<std::string, uint16_t> AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return {text, ntohs(a->sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        // An IPv4-mapped address carries the IPv4 address in its last four bytes, which are
        // printed as plain IPv4 text.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        }
        return {text, ntohs(a->sin6_port)};
    }
    // Any other family gives empty text and port 0.
    return {"", 0};
}

void IgnoreBrokenPipeSignal() {
    // The static initializer makes the signal call happen once per process, even when several
    // threads arrive together.
    static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
}

void SetNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TIdSocketHandle ReadLocalBinding(int fd) {
    TIdSocketHandle binding;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // When getsockname fails, the binding keeps its defaults: empty IP, port 0, IPv4.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        binding.IPVersion = storage.ss_family == AF_INET6 ? Id_IPv6 : Id_IPv4;
        std::tie(binding.IP, binding.Port) = AddressText(reinterpret_cast<sockaddr*>(&storage));
    }
    return binding;
}

TIdSocketHandle ReadBinding(int fd) {
    TIdSocketHandle binding = ReadLocalBinding(fd);
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // A socket without a peer fails getpeername and keeps PeerIP empty and PeerPort 0.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        std::tie(binding.PeerIP, binding.PeerPort) = AddressText(reinterpret_cast<sockaddr*>(&storage));
    }
    return binding;
}

namespace {
thread_local int tAbortFd = -1;
}  // namespace

// Scopes nest: each saves the descriptor before it and its destructor restores that one, so they
// must end in reverse order.
TIdAbortScope::TIdAbortScope(int abortFd) : previous_(std::exchange(tAbortFd, abortFd)) {}
TIdAbortScope::~TIdAbortScope() {
    tAbortFd = previous_;
}
int CurrentAbortFd() {
    return tAbortFd;
}

namespace {
// poll() over `fds` plus the thread's abort descriptor; EINTR restarts with the same limit
// (a signal is rare enough that the slightly longer wait does not matter).
int PollWithAbort(pollfd* fds, size_t count, int timeoutMs) {
    for (;;) {
        int r = ::poll(fds, count, timeoutMs);
        if (r >= 0) return r;
        // Any other poll failure raises EIdSocketError with its errno.
        if (errno != EINTR) throw EIdSocketError(errno);
    }
}
}  // namespace

bool WaitForSocket(int fd, short events, int timeoutMs) {
    pollfd fds[2] = {{fd, events, 0}, {tAbortFd, POLLIN, 0}};
    // Without an abort descriptor, only the socket itself is polled.
    size_t count = tAbortFd >= 0 ? 2 : 1;
    if (PollWithAbort(fds, count, timeoutMs < 0 ? -1 : timeoutMs) == 0) return false;
    // An abort wins over readiness: when both arrive in the same wake, EIdNotConnected is raised.
    if (count == 2 && fds[1].revents != 0) throw EIdNotConnected();
    return true;
}

bool WaitReadable(std::span<const int> fds, std::span<bool> readable, int timeoutMs) {
    // Eight sockets plus the abort descriptor fit the fixed pollfd array on the stack.
    constexpr size_t kMax = 8;
    if (fds.size() > kMax || readable.size() < fds.size())
        throw std::invalid_argument("WaitReadable: too many sockets");
    pollfd set[kMax + 1];
    size_t count = 0;
    for (int fd : fds) set[count++] = {fd, POLLIN, 0};  // negative descriptors are ignored by poll
    if (tAbortFd >= 0) set[count++] = {tAbortFd, POLLIN, 0};
    int r = PollWithAbort(set, count, timeoutMs < 0 ? -1 : timeoutMs);
    // The abort entry is last, at count - 1, because it was appended after every entry of fds.
    if (tAbortFd >= 0 && set[count - 1].revents != 0) throw EIdNotConnected();
    // Any revents counts, so POLLHUP or POLLERR also mark a socket readable, while a negative
    // entry stays false.
    for (size_t i = 0; i < fds.size(); ++i) readable[i] = set[i].revents != 0;
    // An abort has already raised above, so r > 0 means a socket is ready and 0 means the time ran
    // out.
    return r > 0;
}
