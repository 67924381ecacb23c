// Throughput and memory of the SOCKS relay on loopback.
//
// The SOCKS server runs in a child process so that its memory can be read from /proc on its own.
//  1. The same download (default 1 GiB) straight from a source server, then through SOCKS5
//     CONNECT: MiB/s of each, and the proxy's peak resident memory (VmHWM).
//  2. N idle relays (default 1000) through SOCKS5 CONNECT to a far side that holds its
//     connections open: the proxy's resident memory before and after, per relay.
// Every wait is bounded; the whole run is cut off after kRunLimit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "socks/SocksServer.h"

namespace {

using Clock = std::chrono::steady_clock;
// Passed to alarm; the default SIGALRM action ends this process, and the proxy child then dies
// through its parent-death signal.
constexpr unsigned kRunLimitSeconds = 900;
// Bound on each poll in ReadExactly, Download and the wait for the proxy's port.
constexpr int kWaitMs = 60000;  // any single wait

// Exits at once. errno describes the last failed call, so it must be called straight after it.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "socks_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// An owned descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // Moving leaves the source at -1, so only one object ever closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    // fd_ is cleared before close runs, so a second Reset does nothing.
    void Reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binding port 0 makes the kernel pick a free loopback port, which getsockname reports back
// through `port`. The large backlog absorbs a burst of relay connects.
Fd Listen(uint16_t& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
    if (::listen(fd.Get(), 4096) != 0) Die("listen");
    socklen_t length = sizeof address;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A blocking connect. TCP_NODELAY stops the small SOCKS messages from being held back.
Fd Connect(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) Die("socket");
    const sockaddr_in address = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Die("connect");
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// True only when fd itself reports an event, which includes error or hangup. A stop signal or a
// timeout gives false. A timeout of -1 waits forever.
bool WaitReadable(int fd, int timeoutMs, int stopFd = -1) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(entries, stopFd >= 0 ? 2 : 1, timeoutMs);
    return ready > 0 && entries[0].revents != 0;
}

// Each read is bounded by kWaitMs. End of stream before `size` bytes have arrived ends the run.
void ReadExactly(int fd, char* buffer, size_t size) {
    while (size > 0) {
        if (!WaitReadable(fd, kWaitMs)) Die("read timed out");
        const ssize_t got = ::recv(fd, buffer, size, 0);
        if (got <= 0) Die("read");
        buffer += got;
        size -= static_cast<size_t>(got);
    }
}

// On a blocking socket, send waits until it can make progress; any failure ends the run.
void SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) Die("send");
        data += sent;
        size -= static_cast<size_t>(sent);
    }
}

// "VmHWM", "VmRSS", "Threads" of a process, in kB (threads as a count).
long ProcStatus(pid_t pid, const char* key) {
    // Matches the first line that starts with "key:". strtol skips the padding and stops at " kB";
    // for example "VmRSS:    5120 kB" gives 5120. A missing process or key gives -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// The proxy process: serves until its control pipe closes.
[[noreturn]] void RunProxy(int portPipe, int controlPipe) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    {
        TIdServer<TIdSocksServer> server;
        server.OnAuthenticate = [](TIdSocksServerContext&, bool&) {};
        // Port 0 on a single loopback binding. The chosen port is read back after activation and
        // written to the parent as two raw bytes.
        server.DefaultPort = 0;
        server.Bindings.Clear();
        server.Bindings.Add().IP = "127.0.0.1";
        server.SetActive(true);
        const uint16_t port = server.Bindings[0].Port;
        if (::write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(1);
        char byte;
        // Reads until end of file. That comes when the parent closes the write end or exits, so
        // the bytes themselves carry no meaning.
        while (::read(controlPipe, &byte, 1) > 0) {
        }
        server.SetActive(false);
    }
    // _Exit skips the atexit handlers and static destructors copied from the parent by fork.
    std::_Exit(0);
}

// Sends `total` bytes to every client, then closes.
class Source {
  public:
    // port_ is declared before listener_, so it already holds 0 when Listen overwrites it. The
    // thread starts last, once the listener and the stop pipe exist.
    explicit Source(uint64_t total) : total_(total), listener_(Listen(port_)) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) Die("pipe");
        thread_ = std::jthread([this] { Run(); });
    }
    ~Source() {
        // One byte on the stop pipe wakes the accept loop so the join can finish.
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    uint16_t Port() const { return port_; }

  private:
    void Run() {
        std::vector<char> chunk(1 << 20);
        // Filler pattern; the receiver counts bytes and does not check their content.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
        // Serves clients one at a time, so the direct and proxied downloads never overlap.
        while (WaitReadable(listener_.Get(), -1, stop_[0])) {
            Fd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Get() < 0) continue;
            // Sends total bytes in pieces of up to 1 MiB. The client Fd closes at the end of the
            // loop body, which gives Download its end of stream.
            for (uint64_t left = total_; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
                SendAll(client.Get(), chunk.data(), n);
                left -= n;
            }
        }
    }

    uint64_t total_;
    uint16_t port_ = 0;
    Fd listener_;
    int stop_[2] = {-1, -1};
    std::jthread thread_;
};

// Accepts and holds every connection, silent, until destroyed.
class Holder {
  public:
    Holder() : listener_(Listen(port_)) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) Die("pipe");
        // held_ is touched only by this thread, and the destructor joins it before held_ is
        // destroyed. Because thread_ is declared last, it is destroyed first, and only then are
        // the held connections closed.
        thread_ = std::jthread([this] {
            while (WaitReadable(listener_.Get(), -1, stop_[0])) {
                const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) held_.emplace_back(fd);
            }
        });
    }
    ~Holder() {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    uint16_t Port() const { return port_; }

  private:
    uint16_t port_ = 0;
    Fd listener_;
    int stop_[2] = {-1, -1};
    std::vector<Fd> held_;
    std::jthread thread_;
};

// SOCKS5 CONNECT to 127.0.0.1:port through the proxy; the greeting and the request in one write.
Fd Socks5Connect(uint16_t proxyPort, uint16_t port) {
    // The greeting and the CONNECT request go out in one write without waiting for the method
    // reply. The target port is appended high byte first.
    Fd fd = Connect(proxyPort);
    const unsigned char request[] = {5,
                                     1,
                                     0,
                                     5,
                                     1,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port & 0xFF)};
    SendAll(fd.Get(), reinterpret_cast<const char*>(request), sizeof request);
    char reply[12];
    // Twelve bytes: the 2-byte method reply followed by the 10-byte CONNECT reply.
    ReadExactly(fd.Get(), reply, sizeof reply);
    // reply[1] is the second byte of the method reply and reply[3] is the second byte of the
    // CONNECT reply; both must be zero.
    if (reply[1] != 0 || reply[3] != 0) Die("SOCKS5 CONNECT refused");
    return fd;
}

// Reads to end of stream; MiB/s.
double Download(Fd fd, uint64_t expected) {
    // The clock starts after the connect and handshake, so only the transfer is timed. The Fd is
    // taken by value and closes on return.
    std::vector<char> buffer(256 * 1024);
    uint64_t received = 0;
    const auto start = Clock::now();
    for (;;) {
        if (!WaitReadable(fd.Get(), kWaitMs)) Die("download stalled");
        const ssize_t got = ::recv(fd.Get(), buffer.data(), buffer.size(), 0);
        if (got < 0) Die("recv");
        if (got == 0) break;
        received += static_cast<uint64_t>(got);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A short count means the stream ended early.
    if (received != expected) {
        std::fprintf(stderr, "socks_bench: received %llu of %llu bytes\n",
                     static_cast<unsigned long long>(received), static_cast<unsigned long long>(expected));
        std::exit(1);
    }
    // Example: 1 GiB received in 2 s gives 512 MiB/s.
    return static_cast<double>(received) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    long idle = 1000;
    // Flags come in pairs; unknown flags are ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--idle") == 0) idle = std::strtol(argv[i + 1], nullptr, 10);
    }
    ::alarm(kRunLimitSeconds);

    // Each idle relay takes two descriptors here and two in the proxy.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Example: 1000 idle relays need 1000 × 2 + 256 = 2256 descriptors.
    const rlim_t wanted = static_cast<rlim_t>(idle) * 2 + 256;
    if (files.rlim_cur < wanted) {
        // Only the soft limit is raised, and never above the hard limit.
        files.rlim_cur = std::min(files.rlim_max, wanted);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < wanted) {
        std::fprintf(stderr, "socks_bench: descriptor limit %llu is too low for %ld relays\n",
                     static_cast<unsigned long long>(files.rlim_cur), idle);
        return 1;
    }

    // The proxy first, before this process has any threads.
    int portPipe[2];
    int controlPipe[2];
    // O_CLOEXEC keeps the pipes out of any program started later; fork still copies them into the
    // child.
    if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(controlPipe, O_CLOEXEC) != 0) Die("pipe");
    const pid_t proxy = ::fork();
    if (proxy < 0) Die("fork");
    if (proxy == 0) {
        ::close(controlPipe[1]);
        RunProxy(portPipe[1], controlPipe[0]);
    }
    ::close(controlPipe[0]);
    uint16_t proxyPort = 0;
    // The port arrives as two raw bytes in host order, which is safe because both processes run on
    // the same machine.
    if (!WaitReadable(portPipe[0], kWaitMs) ||
        ::read(portPipe[0], &proxyPort, sizeof proxyPort) != sizeof proxyPort)
        Die("proxy did not start");

    const uint64_t total = mib * 1024 * 1024;
    std::printf("proxy pid %d, resident at start %ld kB\n", proxy, ProcStatus(proxy, "VmRSS"));
    {
        Source source(total);
        // Both downloads run against the same Source one after the other: first direct, then
        // through the proxy.
        const double direct = Download(Connect(source.Port()), total);
        const double proxied = Download(Socks5Connect(proxyPort, source.Port()), total);
        std::printf("download of %llu MiB: direct %.0f MiB/s, through SOCKS5 CONNECT %.0f MiB/s (%.0f%%)\n",
                    static_cast<unsigned long long>(mib), direct, proxied, 100.0 * proxied / direct);
        // VmHWM is the peak since the proxy started, so it covers the whole download.
        std::printf("proxy peak resident memory after the download: %ld kB\n", ProcStatus(proxy, "VmHWM"));
    }

    if (idle > 0) {
        Holder holder;
        const long before = ProcStatus(proxy, "VmRSS");
        std::vector<Fd> relays;
        relays.reserve(static_cast<size_t>(idle));
        const auto start = Clock::now();
        // Relays are set up one after another, and each waits for its reply, so the time includes
        // every handshake round trip.
        for (long i = 0; i < idle; ++i) relays.push_back(Socks5Connect(proxyPort, holder.Port()));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long after = ProcStatus(proxy, "VmRSS");
        std::printf(
            "%ld idle relays set up in %.2f s; proxy threads %ld, resident %ld kB -> %ld kB, %.1f kB per "
            "relay\n",
            idle, seconds, ProcStatus(proxy, "Threads"), before, after,
            static_cast<double>(after - before) / static_cast<double>(idle));
        std::printf("proxy peak resident memory: %ld kB\n", ProcStatus(proxy, "VmHWM"));
        // Closes the client ends before Holder is destroyed at the end of this scope.
        relays.clear();
    }

    ::close(controlPipe[1]);  // the proxy stops and exits
    int status = 0;
    ::waitpid(proxy, &status, 0);
    // Succeeds only if the proxy exited normally with status 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
