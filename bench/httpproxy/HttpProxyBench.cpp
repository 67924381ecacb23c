// Bulk throughput of the HTTP proxy on loopback, with the proxy's peak memory.
//
// The proxy runs in a child process of its own (this program started again with --proxy-child),
// one fresh process per scenario, so that its peak resident size (VmHWM) is the proxy's alone.
// The origin server and the client run in this process. Every transfer has a time limit.
//
//   direct            client <- origin                      (the loopback's own speed)
//   forward GET       client <- proxy <- origin             (response body streamed)
//   forward POST      client -> proxy -> origin             (request body streamed)
//   tunnel GET        client <- CONNECT tunnel <- origin
//   forward GET full  the same as forward GET in full-document mode (body held whole in memory)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpproxy/HTTPProxyServer.h"

// Passed to posix_spawn so that the proxy child runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The size of one read buffer and of one send block, 256 KiB; a 1 GiB body is 4096 blocks.
constexpr size_t kChunk = 256 * 1024;

// Defaults: 1 GiB per transfer, at most 120 seconds per transfer, and the full-document scenario
// included.
struct Options {
    uint64_t bytes = 1024ull * 1024 * 1024;
    int maxSeconds = 120;
    bool fullDocument = true;
};

// Prints errno's text after `what` and exits with status 2, which differs from the usage error
// status 1.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Waits for `events` on `fd` until `deadline`; false when the time is up.
bool WaitUntil(int fd, short events, Clock::time_point deadline) {
    // The remaining time is recomputed on every pass, so a poll cut short by EINTR never stretches
    // the deadline; less than one whole millisecond left counts as expired. A true result means
    // the fd is ready or has a hang-up or error pending, which the caller's next recv or send then
    // reports.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) Die("poll");
    }
}

// The port is left at 0 so the kernel picks one, and getsockname reads the chosen port back.
Socket ListenLoopback(uint16_t& port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 16) != 0)
        Die("listen");
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return s;
}

// Any connect failure ends the program through Die, so callers always get a connected socket.
Socket ConnectLoopback(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    return s;
}

bool SendAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!WaitUntil(fd, POLLOUT, deadline)) return false;
        // MSG_DONTWAIT keeps a send from blocking past the deadline, and MSG_NOSIGNAL turns a
        // closed peer into an error instead of SIGPIPE. EAGAIN and EINTR go back to waiting, and a
        // short send moves the pointer on.
        const long n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads up to and including the blank line that ends a header block.
std::optional<std::string> ReadHead(int fd, Clock::time_point deadline) {
    // Reading one byte at a time never takes bytes past the blank line, so the body stays in the
    // socket for Drain to count. Returns nullopt on timeout, close or error.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
        if (!WaitUntil(fd, POLLIN, deadline)) return std::nullopt;
        if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
        head.push_back(c);
    }
    return head;
}

// Reads and drops `count` bytes (or everything until the close when count is 0); returns how
// many arrived.
uint64_t Drain(int fd, uint64_t count, Clock::time_point deadline) {
    std::vector<char> buffer(kChunk);
    uint64_t got = 0;
    // With a count, it stops once at least that many bytes have arrived. A timeout, close or error
    // stops it early, and the smaller total tells the caller.
    while (count == 0 || got < count) {
        if (!WaitUntil(fd, POLLIN, deadline)) break;
        const long n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    return got;
}

// The origin: serves one connection at a time. GET: a body of `bytes` with Content-Length.
// POST: reads the announced body and answers "ok".
class Origin {
  public:
    // The listener opens before the thread starts, so Port is valid as soon as the constructor
    // returns.
    Origin(uint64_t bytes, Clock::duration limit) : bytes_(bytes), limit_(limit) {
        listener_ = ListenLoopback(port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // Setting stop_ and shutting the listener down makes a waiting accept fail, so Serve returns
    // and join completes. A connection already in progress runs on until it ends or its deadline
    // passes.
    ~Origin() {
        stop_ = true;
        ::shutdown(listener_.Get(), SHUT_RDWR);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

  private:
    void Serve() {
        // One constant block is sent again and again, so the origin's memory does not grow with
        // the body size.
        const std::string block(kChunk, 'x');
        while (!stop_) {
            Socket peer(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer.Valid()) return;
            // Each connection gets its own full time limit, counted from its accept.
            const auto deadline = Clock::now() + limit_;
            const auto head = ReadHead(peer.Get(), deadline);
            if (!head) continue;
            if (head->starts_with("POST")) {
                const size_t at = head->find("Content-Length: ");
                // 16 is the length of "Content-Length: ", so parsing starts at the digits, and
                // strtoull stops at the line end.
                const uint64_t size = std::strtoull(head->c_str() + at + 16, nullptr, 10);
                Drain(peer.Get(), size, deadline);
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                SendAll(peer.Get(), reply.data(), reply.size(), deadline);
            } else {
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_) + "\r\n\r\n";
                if (!SendAll(peer.Get(), reply.data(), reply.size(), deadline)) continue;
                // The body of bytes_ goes out in blocks of at most kChunk, with the remainder
                // last: 300 KiB is sent as 256 KiB and then 44 KiB.
                for (uint64_t left = bytes_; left > 0;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
                    if (!SendAll(peer.Get(), block.data(), n, deadline)) break;
                    left -= n;
                }
            }
            // Let the other side close first, as a keep-alive origin would.
            Drain(peer.Get(), 0, deadline);
        }
    }

    uint64_t bytes_;
    Clock::duration limit_;
    uint16_t port_ = 0;
    Socket listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The proxy in a child process; it prints its port and runs until its standard input closes.
class ProxyProcess {
  public:
    explicit ProxyProcess(TIdHTTPProxyTransferMode mode) {
        // Both pipes are O_CLOEXEC. The dup2 actions give the child fd 0 and 1 without that flag,
        // so only those two ends carry into the child.
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) Die("pipe");
        toChild_ = Socket(toChild[1]);
        fromChild_ = Socket(fromChild[0]);
        Socket childIn(toChild[0]), childOut(fromChild[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childIn.Get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childOut.Get(), STDOUT_FILENO);
        // /proc/self/exe starts this same program again, where main sees --proxy-child and the
        // mode word.
        std::string self = "/proc/self/exe", flag = "--proxy-child",
                    modeText = mode == tmStreaming ? "streaming" : "full";
        char* argv[] = {self.data(), flag.data(), modeText.data(), nullptr};
        if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) Die("spawn");
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end is closed before the read. If the child dies without
        // writing a line, the read then sees end of file instead of hanging.
        childOut.Close();
        // The first line from the child is its port number. An empty or unreadable line parses as
        // 0 and ends the program.
        std::string line;
        char c;
        while (::read(fromChild_.Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
        port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
        if (port_ == 0) Die("proxy child did not start");
    }
    // After waitpid the child's /proc entries are gone, so PeakKiB and CpuSeconds must be read
    // before this runs.
    ~ProxyProcess() {
        toChild_.Close();  // the child stops its server and exits
        int status;
        ::waitpid(pid_, &status, 0);
    }
    uint16_t Port() const { return port_; }
    // Peak resident size in KiB.
    long PeakKiB() const { return StatusField("VmHWM:"); }
    // Processor time in seconds (user + system).
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The command name in parentheses may contain spaces, so parsing starts two characters
        // after the last ')', past the bracket and the space. The tick counts become seconds
        // through _SC_CLK_TCK: 250 ticks at 100 per second is 2.5 s.
        const size_t close = stat.rfind(')');
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size()) {
            const size_t end = stat.find(' ', at);
            fields.push_back(stat.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        // Fields after the command: state is [0]; utime and stime are [11] and [12].
        return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    // Returns the number after the first line that starts with `name`. For example, "VmHWM:
    // 5120 kB" gives 5120, because atol skips the spaces and stops at " kB". Returns -1 when the
    // file or the line is missing.
    long StatusField(const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
        }
        return -1;
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    Socket toChild_, fromChild_;
};

int RunProxyChild(const char* mode) {
    // Asks for port 0 on a single loopback binding, then prints the port that binding holds after
    // activation; the parent reads it as the first line.
    TIdServer<TIdHTTPProxyServer> server;
    server.DefaultTransferMode = std::strcmp(mode, "full") == 0 ? tmFullDocument : tmStreaming;
    server.DefaultPort = 0;
    server.Bindings.Clear();
    server.Bindings.Add().IP = "127.0.0.1";
    server.SetActive(true);
    std::printf("%u\n", server.Bindings[0].Port);
    // stdout is a pipe here and so fully buffered; without the flush, the parent's read of the
    // port line would not finish.
    std::fflush(stdout);
    char c;
    // Blocks until the parent closes its end of the pipe or a read fails, then stops the server.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    server.SetActive(false);
    return 0;
}

struct Result {
    uint64_t bytes = 0;
    double seconds = 0;
    bool complete = false;
};

enum class Route { Direct, Forward, Tunnel };

// Direct connects straight to the origin with an origin-form target, and Forward sends the
// absolute URL to the proxy. Tunnel first asks the proxy for a CONNECT tunnel, reads the reply
// head and then sends the origin-form request through it. A failed head returns an empty Result,
// which counts as incomplete. The time includes connecting and the headers.
Result Download(Route route, uint16_t originPort, uint16_t proxyPort, uint64_t bytes, Clock::duration limit) {
    const auto start = Clock::now();
    const auto deadline = start + limit;
    Socket s = ConnectLoopback(route == Route::Direct ? originPort : proxyPort);
    const std::string origin = "127.0.0.1:" + std::to_string(originPort);
    if (route == Route::Tunnel) {
        const std::string connect = "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
        SendAll(s.Get(), connect.data(), connect.size(), deadline);
        if (!ReadHead(s.Get(), deadline)) return {};
    }
    const std::string target = route == Route::Forward ? "http://" + origin + "/big" : "/big";
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
    SendAll(s.Get(), request.data(), request.size(), deadline);
    if (!ReadHead(s.Get(), deadline)) return {};
    Result r;
    // ReadHead has taken exactly the response head, so Drain counts only body bytes.
    r.bytes = Drain(s.Get(), bytes, deadline);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.complete = r.bytes == bytes;
    return r;
}

Result Upload(uint16_t originPort, uint16_t proxyPort, uint64_t bytes, Clock::duration limit) {
    const auto start = Clock::now();
    const auto deadline = start + limit;
    Socket s = ConnectLoopback(proxyPort);
    const std::string origin = "127.0.0.1:" + std::to_string(originPort);
    const std::string head = "POST http://" + origin + "/up HTTP/1.1\r\nHost: " + origin +
                             "\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    SendAll(s.Get(), head.data(), head.size(), deadline);
    const std::string block(kChunk, 'y');
    Result r;
    // A send failure or timeout stops the body early, and r.bytes records how much went out.
    for (uint64_t left = bytes; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        if (!SendAll(s.Get(), block.data(), n, deadline)) break;
        left -= n;
        r.bytes += n;
    }
    // Completion also needs the reply head to come back through the proxy. The origin sends that
    // head only after reading the whole announced body.
    r.complete = r.bytes == bytes && ReadHead(s.Get(), deadline).has_value();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

void Report(const char* name, const Result& r, long peakKiB, long baseKiB, double cpu) {
    // The rate is in decimal megabytes per second while the size is in MiB: 1 GiB in 2 s prints
    // 536.9 MB/s and 1024.0 MiB. A negative peak hides the proxy columns, as in the direct run.
    const double mb = static_cast<double>(r.bytes) / 1e6;
    std::printf("%-18s %10.1f MB/s  %8.1f MiB in %6.2f s%s", name, r.seconds > 0 ? mb / r.seconds : 0.0,
                static_cast<double>(r.bytes) / 1048576.0, r.seconds, r.complete ? "" : "  (INCOMPLETE)");
    if (peakKiB >= 0) {
        std::printf("  proxy peak RSS %7.1f MiB (idle %5.1f MiB)  proxy CPU %5.2f s", peakKiB / 1024.0,
                    baseKiB / 1024.0, cpu);
    }
    std::printf("\n");
    std::fflush(stdout);
}

void Usage() {
    std::printf(
        "Usage: httpproxy_bench [--size-mib N] [--max-seconds S] [--no-full-document]\n"
        "  Moves N MiB (default 1024) through each route on loopback; each transfer is given at\n"
        "  most S seconds (default 120). The proxy runs in a child process per scenario and its\n"
        "  peak resident size (VmHWM) is reported.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The child check comes before option parsing, so the child's arguments never reach the usage
    // path.
    if (argc >= 3 && std::strcmp(argv[1], "--proxy-child") == 0) return RunProxyChild(argv[2]);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size-mib" && i + 1 < argc) {
            // N MiB is N × 1048576 bytes; 1024 gives the 1 GiB default.
            options.bytes = std::strtoull(argv[++i], nullptr, 10) * 1024 * 1024;
        } else if (arg == "--max-seconds" && i + 1 < argc) {
            options.maxSeconds = std::atoi(argv[++i]);
        } else if (arg == "--no-full-document") {
            options.fullDocument = false;
        } else {
            Usage();
            return arg == "--help" ? 0 : 1;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The limit applies to each transfer on its own, on both the client side and the origin side.
    const Clock::duration limit = std::chrono::seconds(options.maxSeconds);
    // One origin serves every scenario. The scenarios run one after another, which fits the
    // origin's one-connection-at-a-time loop.
    Origin origin(options.bytes, limit);
    std::printf("%.0f MiB per transfer, loopback\n", static_cast<double>(options.bytes) / 1048576.0);

    // The direct run passes proxy port 0, which Download does not use for that route, and a peak
    // of -1 so that no proxy figures are printed.
    Report("direct", Download(Route::Direct, origin.Port(), 0, options.bytes, limit), -1, 0, 0);
    struct Scenario {
        const char* name;
        TIdHTTPProxyTransferMode mode;
        int kind;  // 0 forward GET, 1 forward POST, 2 tunnel
    };
    std::vector<Scenario> scenarios{
        {"forward GET", tmStreaming, 0}, {"forward POST", tmStreaming, 1}, {"tunnel GET", tmStreaming, 2}};
    if (options.fullDocument) scenarios.push_back({"forward GET full", tmFullDocument, 0});
    for (const auto& s : scenarios) {
        // Each scenario gets a fresh child, destroyed at the end of the iteration, so each peak
        // covers one transfer. The peak read right after start is the idle baseline.
        ProxyProcess proxy(s.mode);
        const long base = proxy.PeakKiB();
        const Result r = s.kind == 1 ? Upload(origin.Port(), proxy.Port(), options.bytes, limit)
                         : s.kind == 2
                             ? Download(Route::Tunnel, origin.Port(), proxy.Port(), options.bytes, limit)
                             : Download(Route::Forward, origin.Port(), proxy.Port(), options.bytes, limit);
        // The proxy figures are read here while the child still runs, before the destructor closes
        // its stdin and reaps it.
        Report(s.name, r, proxy.PeakKiB(), base, proxy.CpuSeconds());
    }
    return 0;
}
