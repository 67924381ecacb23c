#pragma once
// Loopback helpers for the HTTP proxy's end-to-end tests: blocking sockets with a guard on every
// wait (a hang fails the test instead of stalling it), a small origin server of our own, the proxy
// under test, and child processes (curl, openssl) owned by the test.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpproxy/HTTPProxyServer.h"
#include "runtime/Socket.h"

namespace proxytest {

// How long any single wait may take before the test gives up on it. Not a speed limit: a wait
// that takes this long means the awaited event is not coming.
inline constexpr int kGuardMs = 10000;

// A connected blocking socket.
class Peer {
  public:
    Peer() = default;
    explicit Peer(Socket socket) : socket_(std::move(socket)) {}
    static Peer Connect(uint16_t port);

    int Fd() const { return socket_.Get(); }
    void Send(std::string_view bytes);
    void ShutdownSend();
    void Close() { socket_.Close(); }
    // Reads until `marker` has been received; returns everything up to and including it, keeping
    // what came after it for the next read.
    std::string ReadUntil(std::string_view marker);
    std::string ReadExactly(size_t count);
    // Everything until the peer closes (a reset counts as a close).
    std::string ReadToEnd();
    // True when the peer closes (or resets) with nothing more to read.
    bool AtEnd();

  private:
    // One receive into pending_; false at end of stream.
    bool Fill();

    Socket socket_;
    std::string pending_;
};

// A listening socket on 127.0.0.1 (or another local address) and a port of the system's choice.
class Listener {
  public:
    explicit Listener(const std::string& ip = "127.0.0.1");
    uint16_t Port() const { return port_; }
    int Fd() const { return socket_.Get(); }
    Peer Accept();
    void Close() { socket_.Close(); }

  private:
    Socket socket_;
    uint16_t port_ = 0;
};

// What an origin saw of one request.
struct ReceivedRequest {
    std::string head;  // request line and header lines, up to and including the empty line
    std::string body;
};

// A server of the test's own: serves connections one after another on a thread, handing each to
// `handler`. Failures inside the handler are recorded and reported by Finish().
class Origin {
  public:
    using Handler = std::function<void(Peer&)>;
    explicit Origin(Handler handler, const std::string& ip = "127.0.0.1");
    ~Origin();
    uint16_t Port() const { return listener_.Port(); }
    int Connections() const { return connections_; }
    // Stops accepting and waits for the serving thread; returns the handler failures, if any.
    std::string Finish();

    // Reads a request head and, by its Content-Length, its body.
    static ReceivedRequest ReadRequest(Peer& peer);

  private:
    Listener listener_;
    Handler handler_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::string failures_;
    Socket wakeRead_;
    Socket wakeWrite_;
    std::thread thread_;
};

// The proxy under test, listening on 127.0.0.1 and a free port.
class Proxy {
  public:
    explicit Proxy(TIdHTTPProxyTransferMode mode = tmStreaming,
                   const std::function<void(TIdHTTPProxyServer&)>& configure = {});
    ~Proxy() { server.SetActive(false); }
    uint16_t Port() const { return server.Bindings[0].Port; }
    Peer Connect() const { return Peer::Connect(Port()); }

    TIdServer<TIdHTTPProxyServer> server;
};

// A child process with its standard output in a pipe; killed and reaped when it goes.
class Child {
  public:
    // Runs argv[0] (looked up in PATH) in `folder` (empty: the current folder).
    explicit Child(const std::vector<std::string>& argv, const std::string& folder = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Reads standard output until a line containing `text` arrives; returns that line.
    std::string WaitForLine(std::string_view text);
    // Waits for the exit and returns the exit status (-1 when killed by a signal). Also drains stdout.
    int Wait();
    const std::string& Output() const { return output_; }

  private:
    pid_t pid_ = -1;
    Socket stdout_;
    std::string output_;
    bool exited_ = false;
};

// A temporary folder removed with its files when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const;
    std::string Read(const std::string& name) const;

  private:
    std::string path_;
};

// Bytes of every value, in an order that no small period repeats.
std::string BinaryData(size_t size, uint32_t seed = 1);
// Runs curl with the given arguments (after "-sS --noproxy ''"), returns its exit status.
int RunCurl(const std::vector<std::string>& args, std::string* output = nullptr);

}  // namespace proxytest
