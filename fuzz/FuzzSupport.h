#pragma once
// Helpers of the fuzz targets: a file held in memory for readers that take a path, and a
// connection whose peer is a socket pair end the target fills with the input (the receives of the
// connection can be cut to one byte each).

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/Connection.h"

namespace fuzzing {

// An anonymous in-memory file, reachable by a path for as long as it exists.
class MemoryFile {
  public:
    MemoryFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    void SetContent(std::string_view content) const {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < content.size()) {
            const ssize_t n =
                ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

// Hands out the bytes that have arrived one at a time, as a client that sends byte by byte would.
class OneByteIOHandler : public TIdIOHandlerSocket {
  public:
    using TIdIOHandlerSocket::TIdIOHandlerSocket;
    long RecvSome(char* buffer, size_t size) override {
        return TIdIOHandlerSocket::RecvSome(buffer, size > 0 ? 1 : 0);
    }
};

// A connection as a server sees its client, the client being `peer`: a stream socket pair whose
// other end has already sent `input` and shut its sending side.
struct FedConnection {
    std::unique_ptr<TIdTCPConnection> connection;
    int peer = -1;

    FedConnection(std::string_view input, bool oneByteAtATime) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        // Inputs are small, but the replies to them must never fill the pair while nobody reads.
        const int size = 1 << 20;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        peer = fds[1];
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::send(peer, input.data() + done, input.size() - done, MSG_NOSIGNAL);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        ::shutdown(peer, SHUT_WR);

        TIdSocketHandle binding;
        binding.IP = "127.0.0.1";
        binding.Port = 8080;
        binding.PeerIP = "127.0.0.1";
        binding.PeerPort = 40000;
        Socket socket(fds[0]);
        std::unique_ptr<TIdIOHandlerSocket> handler =
            oneByteAtATime ? std::make_unique<OneByteIOHandler>(std::move(socket), binding)
                           : std::make_unique<TIdIOHandlerSocket>(std::move(socket), binding);
        connection = std::make_unique<TIdTCPConnection>(std::move(handler));
    }
    ~FedConnection() { ::close(peer); }
    FedConnection(const FedConnection&) = delete;
    FedConnection& operator=(const FedConnection&) = delete;

    // Everything the server side wrote (its end must be closed, or all of it sent).
    std::string Replies() const {
        std::string all;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return all;
            all.append(buffer, static_cast<size_t>(n));
        }
    }
};

}  // namespace fuzzing
