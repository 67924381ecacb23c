#pragma once
// Small loopback servers that the host and daemon tests proxy to. Each serves on its own thread
// until it has served its clients or is destroyed (which wakes a pending accept), so a failing test
// never hangs on them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/Loopback.h"

namespace testing_servers {

using testing_loopback::Peer;

// Serves each accepted connection with `serve` on a thread of its own.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(Peer&)> serve, const std::string& ip = "127.0.0.1")
        : serve_(std::move(serve)) {
        const TIdIPVersion version = ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
        fd_ = ::socket(version == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (!MakeSockAddr(ip, 0, version, address, length) ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("listen failed");
        }
        port_ = AddressText(reinterpret_cast<sockaddr*>(&address)).second;
        acceptor_ = std::jthread([this] {
            std::vector<std::jthread> sessions;
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;  // shut down
                {
                    std::lock_guard lock(mutex_);
                    clients_.push_back(client);
                }
                sessions.emplace_back([this, peer = Peer(client)]() mutable {
                    serve_(peer);
                    // Forgotten before it is closed, so the destructor never touches a reused number.
                    std::lock_guard lock(mutex_);
                    std::erase(clients_, peer.Fd());
                });
            }
        });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        {
            // Wakes sessions still waiting for their client; the sessions own and close the sockets.
            std::lock_guard lock(mutex_);
            for (int client : clients_) ::shutdown(client, SHUT_RDWR);
        }
        acceptor_ = {};  // joins the acceptor and, through it, every session
        ::close(fd_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t Port() const { return port_; }

  private:
    std::function<void(Peer&)> serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::jthread acceptor_;
};

// An HTTP origin: reads one request head and answers 200 with the body "hello".
class Origin : public LoopbackServer {
  public:
    explicit Origin(const std::string& ip = "127.0.0.1")
        : LoopbackServer(
              [](Peer& peer) {
                  std::string request;
                  char c;
                  while (request.find("\r\n\r\n") == std::string::npos && ::recv(peer.Fd(), &c, 1, 0) == 1)
                      request += c;
                  peer.Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
              },
              ip) {}
};

// Echoes every byte until the other side closes.
class EchoTarget : public LoopbackServer {
  public:
    EchoTarget()
        : LoopbackServer([](Peer& peer) {
              char buffer[4096];
              for (ssize_t n; (n = ::recv(peer.Fd(), buffer, sizeof buffer, 0)) > 0;)
                  peer.Send(std::string(buffer, static_cast<size_t>(n)));
          }) {}
};

}  // namespace testing_servers
