#pragma once
// Loopback plumbing for the SOCKS tests: blocking test sockets whose every wait has a deadline (a
// broken server fails a test instead of hanging it), far-side servers, a running SOCKS server and
// a runner for external clients.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "socks/SocksServer.h"

namespace sockstest {

// How long any single wait in a test may take before the test fails. Not a speed limit: only a
// guard against hanging when the server misbehaves.
inline constexpr std::chrono::seconds kDeadline{30};

// Hex dump "05 00 0A" of bytes, for readable failure messages.
std::string Hex(std::string_view bytes);
// Bytes from a list of numbers: Bytes({5, 1, 0}).
std::string Bytes(std::initializer_list<int> values);
std::string PortBytes(uint16_t port);
// Pseudo-random bytes, the same for the same seed.
std::string Pattern(size_t size, uint32_t seed);

class TestSocket {
  public:
    TestSocket() = default;
    explicit TestSocket(int fd) : fd_(fd) {}
    TestSocket(TestSocket&& other) noexcept;
    TestSocket& operator=(TestSocket&& other) noexcept;
    ~TestSocket();

    // Connects to ip:port, optionally from `sourceIp` (any port).
    static TestSocket Connect(const std::string& ip, uint16_t port, const std::string& sourceIp = {});
    // A socket bound to a free port on `ip` that never listens: connecting to it is refused.
    static TestSocket BoundOnly(const std::string& ip);

    int Fd() const { return fd_; }
    uint16_t LocalPort() const;
    void Send(std::string_view bytes);
    // Up to `count` bytes: fewer only when the peer closed or the deadline passed.
    std::string Read(size_t count);
    // Whatever is there (at most `limit` bytes) once something is; empty at end of stream.
    std::string ReadSome(size_t limit);
    // Everything until the peer closes (or resets) the connection.
    std::string ReadToEnd();
    // True when the peer has closed: the next read yields end of stream or a reset.
    bool PeerClosed();
    void ShutdownWrite();
    void Close();

  private:
    int fd_ = -1;
};

// A listening socket on a loopback address and a free port.
class TestListener {
  public:
    explicit TestListener(const std::string& ip = "127.0.0.1");
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }
    // Waits (up to the deadline) for one connection; an invalid socket when none came.
    TestSocket Accept();

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A far-side server: every accepted connection is handed to `handler` on a thread of its own.
// Threads are joined on destruction.
class FarServer {
  public:
    using Handler = std::function<void(TestSocket&)>;
    explicit FarServer(Handler handler, const std::string& ip = "127.0.0.1");
    ~FarServer();

    uint16_t Port() const { return listener_.Port(); }
    // Remote ports of the accepted connections, in order.
    std::vector<uint16_t> PeerPorts();
    // Waits until `count` connections have been accepted.
    bool WaitForConnections(size_t count);

    static Handler Echo();
    static Handler SendAndClose(std::string bytes);
    static Handler Hold();  // keeps the connection open and silent until the client closes

  private:
    void AcceptLoop();

    TestListener listener_;
    Handler handler_;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::vector<uint16_t> peerPorts_;
    std::vector<std::jthread> workers_;
    std::jthread acceptor_;
};

// A small HTTP/1.0 origin answering every request with `body`; remembers the request heads.
class HttpOrigin {
  public:
    explicit HttpOrigin(std::string body);
    uint16_t Port() const { return server_.Port(); }
    std::vector<std::string> Requests();

  private:
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::string body_;
    FarServer server_;
};

// A TIdSocksServer listening on a loopback address and a free port, with the host's usual
// configuration (every client authenticated).
class RunningSocksServer {
  public:
    explicit RunningSocksServer(std::string ip = "127.0.0.1");
    ~RunningSocksServer();

    TIdServer<TIdSocksServer> Server;
    void Start();
    uint16_t Port() const { return port_; }

    // Failures that ended connection handlings, by message.
    std::vector<std::string> Failures();
    // Waits until `count` client handlings have ended since the start.
    bool WaitForEnded(size_t count);

  private:
    std::string ip_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t ended_ = 0;
    std::vector<std::string> failures_;
};

// Runs a program with a clean environment and returns its exit status and standard output. The
// child is killed after the deadline.
struct ProcessResult {
    int ExitCode = -1;
    std::string Output;
    std::string Errors;
};
ProcessResult RunProcess(const std::vector<std::string>& argv);

}  // namespace sockstest
