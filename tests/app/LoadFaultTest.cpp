// proxyd under load and faults: thousands of concurrent clients over both services, clients that
// stall mid-request, and clients, origins and tunnel targets that reset in the middle of a
// transfer. After each, the daemon's sockets are back where they started, its threads, other
// descriptors and memory differ only by the threads the services keep parked for their next
// clients, and every "connected" line has its "disconnected" line. Everything stays on loopback, and every
// wait has a limit.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/TCPServer.h"
#include "tests/app/ProxydProcess.h"

namespace {

using namespace proxyd_test;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory aside on purpose and makes each thread far heavier.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr int kConcurrentClients = 400;
#else
constexpr int kConcurrentClients = 2000;
#endif
constexpr auto kLimit = 60s;  // only keeps a broken build from hanging

const std::string kHttpConnected = "HTTP Proxy Client connected: 127.0.0.1";
const std::string kHttpDisconnected = "HTTP Proxy Client disconnected: 127.0.0.1";
const std::string kSocksConnected = "SOCKS Proxy Client connected: 127.0.0.1";
const std::string kSocksDisconnected = "SOCKS Proxy Client disconnected: 127.0.0.1";

// --- sockets --------------------------------------------------------------------------------------

// A blocking TCP socket on loopback, with every operation bounded in time.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {
        const timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Socket() { Close(); }

    static Socket Connect(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return Socket();
        }
        return Socket(fd);
    }
    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Send(std::string_view bytes) const {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    std::string Receive(size_t count) const {
        std::string all;
        char buffer[16384];
        while (all.size() < count) {
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - all.size()), 0);
            if (n <= 0) break;
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    // Up to and including the first empty line.
    std::string ReceiveHead() const {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
        return head;
    }
    std::string ReceiveAll() const {
        std::string all;
        char buffer[16384];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    // Closes with a reset instead of an orderly end.
    void Reset() {
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        Close();
    }
    void Close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// A server on 127.0.0.1 that runs `serve` for each client on a thread of its own, with a backlog
// deep enough for thousands of clients at once.
class Server {
  public:
    explicit Server(std::function<void(Socket&)> serve) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listen failed");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;  // shut down
                std::lock_guard lock(mutex_);
                open_.push_back(fd);
                sessions_.emplace_back([this, fd] {
                    Socket client(fd);
                    serve_(client);
                    std::lock_guard lock(mutex_);
                    std::erase(open_, fd);
                });
            }
        });
    }
    ~Server() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& session : sessions_) session.join();
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }

  private:
    std::function<void(Socket&)> serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

void Echo(Socket& client) {
    char buffer[16384];
    for (ssize_t n; (n = ::recv(client.Fd(), buffer, sizeof buffer, 0)) > 0;) {
        if (!client.Send(std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
}

// The path of a request head's first line.
std::string RequestPath(const std::string& head) {
    const size_t start = head.find(' ');
    const size_t end = head.find(' ', start + 1);
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : head.substr(start + 1, end - start - 1);
}

std::string Answer(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// --- the clients' protocols ------------------------------------------------------------------------

std::string Port16(uint16_t port) {
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// Opens a tunnel to 127.0.0.1:`target` through the proxy in the given way; an invalid socket when
// the proxy refused.
enum class Way { HttpConnect, Socks5, Socks4 };

Socket OpenTunnel(Way way, uint16_t proxyPort, uint16_t target) {
    Socket socket = Socket::Connect(proxyPort);
    if (!socket.Valid()) return socket;
    switch (way) {
        case Way::HttpConnect: {
            socket.Send("CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
            if (socket.ReceiveHead().rfind("HTTP/1.0 200", 0) != 0) return Socket();
            break;
        }
        case Way::Socks5: {
            socket.Send(std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                        Port16(target));
            if (socket.Receive(2) != std::string("\x05\x00", 2)) return Socket();
            if (socket.Receive(10).substr(0, 2) != std::string("\x05\x00", 2)) return Socket();
            break;
        }
        case Way::Socks4: {
            socket.Send(std::string("\x04\x01", 2) + Port16(target) +
                        std::string("\x7f\x00\x00\x01load\x00", 9));
            if (socket.Receive(8).substr(0, 2) != std::string("\x00\x5a", 2)) return Socket();
            break;
        }
    }
    return socket;
}

// --- the daemon's footprint ------------------------------------------------------------------------

struct Usage {
    long threads = 0;
    long sockets = 0;  // descriptors of sockets
    long others = 0;   // every other descriptor (pipes, files)
    long residentKiB = 0;
};

Usage UsageOf(pid_t pid) {
    Usage usage;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) usage.threads = std::stol(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) usage.residentKiB = std::stol(line.substr(6));
    }
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    if (DIR* fds = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            char target[64] = "";
            const ssize_t length = ::readlink((folder + entry->d_name).c_str(), target, sizeof target - 1);
            const bool socket =
                length > 0 && std::string_view(target, static_cast<size_t>(length)).starts_with("socket:");
            ++(socket ? usage.sockets : usage.others);
        }
        ::closedir(fds);
    }
    return usage;
}

// What may stay after a load. Each service keeps up to kMaxParkedThreads finished connection
// threads parked for its next clients (they end after kParkedThreadIdleSeconds without work); a
// parked thread keeps the two pipes it moves relayed bytes through, and its stack and per-thread
// heap stay resident while it waits. No socket may stay open.
constexpr long kParkedThreadSlack = 2 * static_cast<long>(TIdCustomTCPServer::kMaxParkedThreads);
constexpr long kPipeDescriptorsPerParkedThread = 4;
constexpr long kResidentSlackKiB = 64 * 1024;

bool IsBackTo(const Usage& now, const Usage& start) {
    const long parked = std::max(0L, now.threads - start.threads);
    return parked <= kParkedThreadSlack && now.sockets == start.sockets &&
           now.others <= start.others + kPipeDescriptorsPerParkedThread * parked;
}

// Waits (a bounded time) until the connections' threads have ended or parked and checks the
// footprint against `start`. A connection's "disconnected" line is written before its thread lets
// go of the connection, so the footprint is read again until it is back, within the limit.
void ExpectBackTo(pid_t pid, const Usage& start) {
    Usage now = UsageOf(pid);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !IsBackTo(now, start) && std::chrono::steady_clock::now() < deadline; now = UsageOf(pid)) {
        std::this_thread::sleep_for(20ms);  // another process's threads give no event to wait on
    }
    EXPECT_LE(now.threads, start.threads + kParkedThreadSlack);
    EXPECT_EQ(now.sockets, start.sockets);
    EXPECT_LE(now.others,
              start.others + kPipeDescriptorsPerParkedThread * std::max(0L, now.threads - start.threads));
    if (!kSanitized) {
        EXPECT_LE(now.residentKiB, start.residentKiB + kResidentSlackKiB);
    }
    std::printf(
        "[ footprint ] threads %ld -> %ld, sockets %ld -> %ld, other descriptors %ld -> %ld, "
        "resident %ld KiB -> %ld KiB\n",
        start.threads, now.threads, start.sockets, now.sockets, start.others, now.others, start.residentKiB,
        now.residentKiB);
}

// Every connection of each service logged its end: waits (within the limit) until each
// "connected" line has its "disconnected" line. The log is read as proxyd writes it, so the count of
// connections is read again after each wait.
void ExpectEveryConnectionEnded(Proxyd& proxyd) {
    for (const auto& [connected, disconnected] :
         {std::pair(kHttpConnected, kHttpDisconnected), std::pair(kSocksConnected, kSocksDisconnected)}) {
        size_t count = proxyd.Count(connected);
        for (int round = 0; round < 10; ++round) {
            EXPECT_TRUE(proxyd.WaitForLine(disconnected, count));
            const size_t again = proxyd.Count(connected);
            if (again == count) break;
            count = again;
        }
        EXPECT_EQ(proxyd.Count(disconnected), proxyd.Count(connected)) << connected;
    }
}

// Counts toward a goal that several threads wait for, with a limit.
class Gate {
  public:
    void Arrive(int& counter) {
        std::lock_guard lock(mutex_);
        ++counter;
        changed_.notify_all();
    }
    template <typename Predicate>
    bool WaitUntil(Predicate predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, predicate);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class LoadFaultTest : public testing::Test {
  protected:
    void SetUp() override {
        // Room for both ends of thousands of connections, in this process and in proxyd.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 4 * kConcurrentClients + 256) {
            GTEST_SKIP() << "too few descriptors allowed";
        }

        running_ = StartProxyd({"--allow", "127.0.0.0/8"});
        ASSERT_TRUE(running_.proxyd);
        idle_ = UsageOf(running_.proxyd->Pid());
        // One exchange of each kind first, so that what the first use of a path allocates (name
        // service modules, buffers) is part of the starting level.
        Server echo(Echo);
        for (Way way : {Way::HttpConnect, Way::Socks5, Way::Socks4}) {
            Socket tunnel = OpenTunnel(way, way == Way::HttpConnect ? HttpPort() : SocksPort(), echo.Port());
            ASSERT_TRUE(tunnel.Valid());
            tunnel.Send("warm");
            ASSERT_EQ(tunnel.Receive(4), "warm");
        }
        ExpectEveryConnectionEnded(*running_.proxyd);
        ExpectBackTo(running_.proxyd->Pid(), idle_);
        start_ = UsageOf(running_.proxyd->Pid());
    }
    void TearDown() override {
        if (!running_.proxyd) return;
        running_.proxyd->Signal(SIGTERM);
        EXPECT_EQ(running_.proxyd->Wait(), 0);
        EXPECT_EQ(running_.proxyd->Errors(), "");
    }

    uint16_t HttpPort() const { return running_.httpPort; }
    uint16_t SocksPort() const { return running_.socksPort; }
    Proxyd& Daemon() { return *running_.proxyd; }

    Running running_;
    Usage idle_;   // before any client
    Usage start_;  // after the warm-up
};

TEST_F(LoadFaultTest, ThousandsOfConcurrentClientsOverBothServicesEachGetTheirAnswer) {
    // A quarter each: GET through the HTTP proxy, CONNECT tunnels, SOCKS5 and SOCKS4 tunnels. The
    // origin holds every GET until all the tunnels are up, so all connections are open at once.
    const int gets = kConcurrentClients / 4;
    const int tunnels = kConcurrentClients - gets;
    Gate gate;
    int getsArrived = 0, tunnelsUp = 0, getsAnswered = 0;
    Usage peak;
    bool allOpenAtOnce = false;
    std::once_flag peakTaken;

    Server origin([&](Socket& client) {
        const std::string head = client.ReceiveHead();
        gate.Arrive(getsArrived);
        if (gate.WaitUntil([&] { return getsArrived == gets && tunnelsUp == tunnels; })) {
            std::call_once(peakTaken, [&] {
                peak = UsageOf(Daemon().Pid());
                allOpenAtOnce = true;
            });
        }
        client.Send(Answer("answer for " + RequestPath(head)));
    });
    Server echo(Echo);

    std::vector<int> failures(kConcurrentClients, 0);
    std::vector<std::thread> clients;
    clients.reserve(kConcurrentClients);
    for (int i = 0; i < kConcurrentClients; ++i) {
        clients.emplace_back([&, i] {
            const std::string tag = "/client/" + std::to_string(i);
            if (i % 4 == 0) {
                Socket socket = Socket::Connect(HttpPort());
                socket.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + tag +
                            " HTTP/1.1\r\nHost: x\r\n\r\n");
                const std::string reply = socket.ReceiveAll();
                failures[i] =
                    reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0 || !reply.ends_with("answer for " + tag);
                gate.Arrive(getsAnswered);
                return;
            }
            const Way way = i % 4 == 1 ? Way::HttpConnect : i % 4 == 2 ? Way::Socks5 : Way::Socks4;
            Socket tunnel = OpenTunnel(way, way == Way::HttpConnect ? HttpPort() : SocksPort(), echo.Port());
            const bool echoed = tunnel.Valid() && tunnel.Send(tag) && tunnel.Receive(tag.size()) == tag;
            failures[i] = !echoed;
            gate.Arrive(tunnelsUp);
            // Held open until every GET has its answer.
            gate.WaitUntil([&] { return getsAnswered == gets; });
        });
    }
    for (std::thread& client : clients) client.join();

    int failed = 0;
    for (int f : failures) failed += f;
    EXPECT_EQ(failed, 0) << "clients without their correct answer";
    EXPECT_TRUE(allOpenAtOnce);
    // One thread per live connection.
    EXPECT_GE(peak.threads, idle_.threads + kConcurrentClients);
    std::printf(
        "[ peak      ] %d clients: threads %ld, sockets %ld, other descriptors %ld, resident %ld KiB\n",
        kConcurrentClients, peak.threads, peak.sockets, peak.others, peak.residentKiB);

    ExpectEveryConnectionEnded(Daemon());
    // Every GET and every CONNECT, and the warm-up's CONNECT.
    EXPECT_EQ(Daemon().Count(kHttpConnected), static_cast<size_t>(2 * gets + 1));
    ExpectBackTo(Daemon().Pid(), start_);
}

TEST_F(LoadFaultTest, ClientsStalledMidRequestDoNotHoldUpOthers) {
    // 400 clients each send part of a request and then nothing; a normal request on each service
    // is served at once all the same.
    constexpr int kStalled = 400;
    Server origin([](Socket& client) {
        client.ReceiveHead();
        client.Send(Answer("fresh"));
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/fresh";
    const std::string partial[] = {
        "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n",        // header block never ends
        "GET http://127.0.0.1/",                                  // request line never ends
        std::string("\x05\x02\x00", 3),                           // SOCKS5: one of two methods
        std::string("\x05\x01\x00\x05\x01\x00\x03\x10half", 11),  // SOCKS5: half a name
        std::string("\x04\x01\x00\x50\x7f\x00\x00\x01user", 12),  // SOCKS4: user id never ends
    };
    std::vector<Socket> stalled;
    for (int i = 0; i < kStalled; ++i) {
        const std::string& bytes = partial[i % std::size(partial)];
        Socket socket = Socket::Connect(bytes[0] == 'G' ? HttpPort() : SocksPort());
        ASSERT_TRUE(socket.Valid());
        ASSERT_TRUE(socket.Send(bytes));
        stalled.push_back(std::move(socket));
    }
    // Every stalled client is taken in (and the warm-up's two SOCKS and one HTTP client).
    ASSERT_TRUE(Daemon().WaitForLine(kSocksConnected, kStalled * 3 / 5 + 2));
    ASSERT_TRUE(Daemon().WaitForLine(kHttpConnected, kStalled * 2 / 5 + 1));

    int exitCode = -1;
    EXPECT_EQ(Curl({"--proxy", "http://" + ProxyUrl(HttpPort()), url}, &exitCode), "fresh");
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(Curl({"--socks5", ProxyUrl(SocksPort()), url}, &exitCode), "fresh");
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(Curl({"--socks4a", ProxyUrl(SocksPort()), url}, &exitCode), "fresh");
    EXPECT_EQ(exitCode, 0);

    stalled.clear();
    ExpectEveryConnectionEnded(Daemon());
    ExpectBackTo(Daemon().Pid(), start_);
}

TEST_F(LoadFaultTest, ResetsMidBodyAndMidTunnelEndOnlyTheirConnection) {
    constexpr int kRounds = 20;  // of each case, all at once
    constexpr size_t kBodySize = 4 << 20;
    const std::string chunk(64 * 1024, 'b');

    // Origins and targets that reset part-way: after half a body, and after the first bytes of a
    // tunnel. The client-side cases use the well-behaved ones.
    Server resettingOrigin([&](Socket& client) {
        client.ReceiveHead();
        client.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n");
        for (size_t sent = 0; sent < kBodySize / 2; sent += chunk.size()) client.Send(chunk);
        client.Reset();
    });
    Server resettingTarget([](Socket& client) {
        client.Receive(4);
        client.Reset();
    });
    Server sinkOrigin([&](Socket& client) {
        client.ReceiveAll();  // a request body that never ends; the proxy closes it when the client is gone
    });
    Server echo(Echo);

    const auto originUrl = [](const Server& server) {
        return "http://127.0.0.1:" + std::to_string(server.Port()) + "/big";
    };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"origin resets mid-body",
         [&] {
             Socket socket = Socket::Connect(HttpPort());
             socket.Send("GET " + originUrl(resettingOrigin) + " HTTP/1.1\r\nHost: x\r\n\r\n");
             const std::string got = socket.ReceiveAll();
             EXPECT_LT(got.size(), kBodySize);  // cut short, and the connection closed
         }},
        {"client resets mid-body (upload)",
         [&] {
             Socket socket = Socket::Connect(HttpPort());
             socket.Send("POST " + originUrl(sinkOrigin) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n");
             for (int i = 0; i < 8; ++i) socket.Send(chunk);
             socket.Reset();
         }},
        {"client resets mid-body (download)",
         [&] {
             Socket socket = Socket::Connect(HttpPort());
             socket.Send("GET " + originUrl(resettingOrigin) + " HTTP/1.1\r\nHost: x\r\n\r\n");
             socket.Receive(100000);
             socket.Reset();
         }},
        {"target resets mid-tunnel (CONNECT)",
         [&] {
             Socket tunnel = OpenTunnel(Way::HttpConnect, HttpPort(), resettingTarget.Port());
             ASSERT_TRUE(tunnel.Valid());
             tunnel.Send("data");
             EXPECT_EQ(tunnel.ReceiveAll(), "");
         }},
        {"target resets mid-tunnel (SOCKS5)",
         [&] {
             Socket tunnel = OpenTunnel(Way::Socks5, SocksPort(), resettingTarget.Port());
             ASSERT_TRUE(tunnel.Valid());
             tunnel.Send("data");
             EXPECT_EQ(tunnel.ReceiveAll(), "");
         }},
        {"client resets mid-tunnel (CONNECT)",
         [&] {
             Socket tunnel = OpenTunnel(Way::HttpConnect, HttpPort(), echo.Port());
             ASSERT_TRUE(tunnel.Valid());
             tunnel.Send(chunk);
             tunnel.Receive(1000);
             tunnel.Reset();
         }},
        {"client resets mid-tunnel (SOCKS4)",
         [&] {
             Socket tunnel = OpenTunnel(Way::Socks4, SocksPort(), echo.Port());
             ASSERT_TRUE(tunnel.Valid());
             tunnel.Send(chunk);
             tunnel.Receive(1000);
             tunnel.Reset();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::thread> clients;
        for (int i = 0; i < kRounds; ++i) clients.emplace_back(c.run);
        for (std::thread& client : clients) client.join();
        ExpectEveryConnectionEnded(Daemon());
    }
    // The daemon still serves.
    Socket tunnel = OpenTunnel(Way::Socks5, SocksPort(), echo.Port());
    ASSERT_TRUE(tunnel.Valid());
    tunnel.Send("still");
    EXPECT_EQ(tunnel.Receive(5), "still");
    tunnel.Close();
    ExpectEveryConnectionEnded(Daemon());
    ExpectBackTo(Daemon().Pid(), start_);
}

}  // namespace
