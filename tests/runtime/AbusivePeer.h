#pragma once
// What a hostile or slow client does to a server, from a plain blocking socket: send without end
// until refused, or drip bytes one at a time.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

namespace abusive_peer {

// Sends `head`, then `unit` again and again until the peer refuses more (reset or closed) or
// `limit` bytes have gone out. Returns the bytes sent; -1 when one send stalled for `guardSeconds`
// (the peer neither read nor closed).
inline long long SendUntilRefused(int fd, const std::string& head, const std::string& unit, size_t limit,
                                  int guardSeconds) {
    timeval guard{guardSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    size_t sent = 0;
    std::string pending = head;
    while (sent < limit) {
        if (pending.empty()) pending = unit;
        const long n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : static_cast<long long>(sent);
        sent += static_cast<size_t>(n);
        pending.erase(0, static_cast<size_t>(n));
    }
    return static_cast<long long>(sent);
}

// Sends `bytes` one at a time, `intervalMs` apart, and watches for the peer closing between two
// bytes. Returns how many bytes were sent when the peer closed, or bytes.size() + 1 when it never
// did. Anything the peer sends is collected in `received`.
inline size_t DripUntilClosed(int fd, const std::string& bytes, int intervalMs, std::string& received) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) return i;
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, intervalMs) > 0) {
            char buffer[4096];
            const long n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return i + 1;
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    return bytes.size() + 1;
}

}  // namespace abusive_peer
