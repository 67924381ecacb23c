/*
 * Peer owns one blocking socket; it can be moved but not copied, and it closes the socket on
 * destruction. Listener binds port 0 so the system picks a free port. BlackHole fills a
 * zero-backlog listener with eight pending connects. Pair connects a TIdTCPClient through a
 * Listener that lasts only for its constructor, and keeps the accepted end as its Peer.
 */
#pragma once
// Loopback helpers for the runtime tests: a plain blocking peer socket and a connection pair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Connection.h"
#include "runtime/TCPClient.h"

namespace testing_loopback {

// A blocking socket the test drives by hand.
class Peer {
  public:
    Peer() = default;
    explicit Peer(int fd) : fd_(fd) {}
    // The source is left at -1, so only one of the two ever closes the descriptor.
    Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Peer& operator=(Peer&& o) noexcept {
        // The descriptor held now is closed first, so assigning over it does not leak it.
        Close();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Peer() { Close(); }

    static Peer ConnectTo(uint16_t port, const char* ip = "127.0.0.1", const char* from = nullptr) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // With `from` set, the socket is bound to that local address before it connects.
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        // On failure the descriptor is closed and runtime_error is thrown. The server tests expect
        // that when nothing listens.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            throw std::runtime_error("connect failed");
        }
        return Peer(fd);
    }

    void Send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of SIGPIPE.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<size_t>(n);
        }
    }
    // Everything until the other end closes.
    std::string ReceiveAll() const {
        std::string all;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // A close and an error both end the loop, and the bytes received so far are returned.
            if (n <= 0) return all;
            all.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string ReceiveExactly(size_t count) const {
        std::string all;
        char buffer[65536];
        while (all.size() < count) {
            // The read size is capped so that no byte past `count` is taken. If the peer closes
            // first, the result is shorter.
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - all.size()), 0);
            if (n <= 0) break;
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    // This half-closes the socket: the other side sees end of input, while this side can still
    // receive.
    void ShutdownSend() const { ::shutdown(fd_, SHUT_WR); }
    void Close() {
        // exchange sets -1 before the close, so calling Close again does nothing.
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// A listening blocking socket on 127.0.0.1 (or another local address) with a system-chosen port.
class Listener {
  public:
    explicit Listener(int backlog = 16, const std::string& ip = "127.0.0.1") {
        // Any ':' in the address selects IPv6.
        const TIdIPVersion version = ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
        fd_ = ::socket(version == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t len = 0;
        // Port 0 lets the system choose the port. MakeSockAddr fills both the address and its
        // length.
        if (!MakeSockAddr(ip, 0, version, a, len) || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, backlog) != 0) {
            ::close(fd_);
            throw std::runtime_error("listen failed");
        }
        // getsockname reads and writes len, so it is reset to the buffer size first.
        len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The port is the second element of the pair AddressText returns.
        port_ = AddressText(reinterpret_cast<sockaddr*>(&a)).second;
    }
    ~Listener() { ::close(fd_); }
    uint16_t Port() const { return port_; }
    Peer Accept() const { return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

  private:
    int fd_;
    uint16_t port_;
};

// A listener on 127.0.0.1 that never accepts and whose queue is full, so further connection
// attempts are neither accepted nor refused: they go unanswered until the caller gives up.
class BlackHole {
  public:
    // The inner listener gets backlog 0. The eight nonblocking connects return at once and stay
    // pending in its queue.
    BlackHole() : listener_(0) {
        for (int i = 0; i < 8; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(listener_.Port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(fd);
        }
    }
    ~BlackHole() {
        // The fillers are closed in the destructor body, before the listener member is destroyed.
        for (int fd : fillers_) ::close(fd);
    }
    uint16_t Port() const { return listener_.Port(); }

  private:
    Listener listener_;
    std::vector<int> fillers_;
};

// A runtime connection (client side, made by TIdTCPClient) and the blocking peer it talks to.
struct Pair {
    std::unique_ptr<TIdTCPClient> connection = std::make_unique<TIdTCPClient>();
    Peer peer;

    // The listener lives only inside this constructor. Connect completes through its queue before
    // Accept runs, and once the listener closes, both connected ends remain.
    Pair() {
        Listener listener;
        connection->Host = "127.0.0.1";
        connection->Port = listener.Port();
        connection->Connect();
        peer = listener.Accept();
    }
};

}  // namespace testing_loopback
