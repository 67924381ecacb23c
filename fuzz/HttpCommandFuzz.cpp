// The HTTP proxy's command loop fed from memory: the client's bytes come from the input, the origin
// (and tunnel target) is a local socket that answers with the rest of the input. Input layout:
//   flags byte (bit 0: the client's bytes arrive one at a time; bit 1: full-document transfer),
//   client bytes, then optionally kOriginMarker and the origin's bytes.
// Besides not failing: only the runtime's own failures may end a connection.

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/FuzzSupport.h"
#include "httpproxy/HTTPProxyServer.h"

namespace {

constexpr std::string_view kOriginMarker("\0ORIGIN\0", 8);

// The server, driven by hand: its table is built but it never listens.
class HarnessServer : public TIdHTTPProxyServer {
  public:
    HarnessServer() { DoBeforeActivate(); }
    std::unique_ptr<TIdContext> NewContext(std::unique_ptr<TIdTCPConnection> connection) {
        return CreateContext(std::move(connection));
    }
};

// A listening socket on 127.0.0.1 that serves at most one connection per run: it sends the
// origin's bytes, ends its sending side, reads until the proxy closes, then resets (no TIME_WAIT
// is left behind, so millions of runs do not use up the ports).
class Origin {
  public:
    Origin() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
    }
    uint16_t Port() const { return port_; }

    // Serves the connection the proxy makes during one run; ends when `stopFd` becomes readable
    // and no connection is waiting.
    void ServeOne(std::string_view reply, int stopFd) const {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN) == 0) return;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        size_t done = 0;
        while (done < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }

  private:
    int listen_ = -1;
    uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Origin origin;
    static TIdServer<HarnessServer> server;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view reply;
    if (const size_t marker = input.find(kOriginMarker); marker != std::string_view::npos) {
        reply = input.substr(marker + kOriginMarker.size());
        input = input.substr(0, marker);
    }

    server.DefaultTransferMode = (flags & 2) != 0 ? tmFullDocument : tmStreaming;
    server.OnHTTPBeforeCommand = [](TIdHTTPProxyServerContext& context) {
        context.OutboundClient->Host = "127.0.0.1";
        context.OutboundClient->Port = origin.Port();
    };

    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread originThread([&] { origin.ServeOne(reply, stop); });
    {
        fuzzing::FedConnection client(input, (flags & 1) != 0);
        const auto context = server.NewContext(std::move(client.connection));
        try {
            while (server.ServeCommandLine(*context)) {
            }
        } catch (const EIdException&) {
            // The runtime's failures (the client closed, a bad length, a refused connect) end a
            // connection as they would on a live server.
        }
        context->Connection().Disconnect();
        (void)client.Replies();
    }
    const uint64_t one = 1;
    if (::write(stop, &one, sizeof one) != sizeof one) std::abort();
    originThread.join();
    ::close(stop);
    return 0;
}
