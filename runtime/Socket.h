#pragma once
// Sockets, addresses and waiting. Every socket here is non-blocking and owned by a `Socket`;
// every wait goes through `WaitForSocket` / `WaitReadable`, which also wake when the service that
// runs the calling thread is being stopped (see `TIdAbortScope`).

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

enum TIdIPVersion { Id_IPv4, Id_IPv6 };

using TIdBytes = std::vector<uint8_t>;

// Owns one file descriptor; closes it on destruction.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Close();
    int Release() { return std::exchange(fd_, -1); }

    // A new non-blocking, close-on-exec stream socket of the family; raises EIdSocketError.
    static Socket CreateStream(TIdIPVersion version);

  private:
    int fd_ = -1;
};

// The addresses of one socket: for a server binding the local IP and port to listen on; for a
// connection also the peer. The texts are captured when the socket is made, so they stay readable
// after it has been closed.
struct TIdSocketHandle {
    std::string IP;
    uint16_t Port = 0;
    std::string PeerIP;
    uint16_t PeerPort = 0;
    TIdIPVersion IPVersion = Id_IPv4;
};

// Address helpers.
bool IsIPv4Literal(const std::string& text);
bool IsIPv6Literal(const std::string& text);
// Fills `storage` from an IP literal of the family ("" means the wildcard address).
bool MakeSockAddr(const std::string& ip, uint16_t port, TIdIPVersion version, sockaddr_storage& storage,
                  socklen_t& length);
// Numeric text and port of an address (IPv4-mapped IPv6 addresses are shown as IPv4).
std::pair<std::string, uint16_t> AddressText(const sockaddr* address);
// Sends small writes at once (a line, a reply) instead of holding them back until the peer has
// acknowledged the previous one, which with delayed acknowledgements costs up to 40 ms a time.
void SetNoDelay(int fd);
// A peer that vanishes while we write must end that connection, not the process: writes that
// cannot say MSG_NOSIGNAL (splice) would otherwise raise SIGPIPE. Done once per process.
void IgnoreBrokenPipeSignal();
// Local and peer addresses of a connected socket (peer left empty when there is none).
TIdSocketHandle ReadBinding(int fd);
// Only the local address of a socket (the peer's is known from accept).
TIdSocketHandle ReadLocalBinding(int fd);

// The thread's abort signal: a descriptor that becomes readable when the service whose
// connection thread this is starts stopping. Waits on such a thread end at once with
// EIdNotConnected instead of blocking the stop.
class TIdAbortScope {
  public:
    explicit TIdAbortScope(int abortFd);
    ~TIdAbortScope();
    TIdAbortScope(const TIdAbortScope&) = delete;
    TIdAbortScope& operator=(const TIdAbortScope&) = delete;

  private:
    int previous_;
};
int CurrentAbortFd();

// Waits until `fd` has any of `events` (POLLIN, POLLOUT) or the time is up (timeoutMs < 0: no
// limit). Returns true when ready, false on time-out; raises EIdNotConnected when aborted.
bool WaitForSocket(int fd, short events, int timeoutMs);

// Waits until at least one of `fds` (entries < 0 are ignored) is readable, or the time is up.
// `readable[i]` tells which ones are (readable, closed by the peer, or failed). Returns false on
// time-out; raises EIdNotConnected when aborted.
bool WaitReadable(std::span<const int> fds, std::span<bool> readable, int timeoutMs);

// Size of every receive and send on a connection.
inline constexpr size_t kIdTransferSize = 32768;
