// A small epoll load client for the side-by-side benchmark: keeps N exchanges in flight against a
// proxy (or an origin directly), each on a new connection, bounded by a count and a time limit.
//
//   bench_loadclient MODE --proxy PORT --origin PORT [--path /1k] [--inflight N]
//                    [--count N] [--seconds S] [--hold N]
//
// MODE:
//   direct   GET straight to the origin (the baseline for added latency)
//   get      absolute-URL GET through an HTTP proxy
//   connect  CONNECT tunnel, then GET through it
//   socks5   SOCKS5 handshake (no authentication, IPv4 CONNECT), then GET through it
//   keepalive-connect / keepalive-socks5
//            one tunnel, then --count keep-alive GETs one after another through it
//   hold-socks5
//            opens --hold SOCKS5 tunnels, prints "ready", keeps them idle until standard input
//            closes (or --seconds passes), then closes them
//
// Every exchange ends when the origin's response is complete (Content-Length) and the connection is
// closed. Output: one line "count=.. seconds=.. rate=.. p50_ms=.. p99_ms=.. errors=..".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Command-line settings, with these defaults where main sees no flag. main clamps inflight and
// count to at least 1. In plain modes count is the number of exchanges; in keep-alive modes it is
// the number of GETs sent through the single tunnel.
struct Options {
    std::string mode;
    int proxyPort = 0;
    int originPort = 0;
    std::string path = "/1k";
    int inflight = 50;
    long count = 10000;
    double seconds = 10;
    int hold = 500;
};

// Per-connection progress. Connecting waits for the nonblocking connect to finish. ProxyReply,
// SocksMethod and SocksReply are handshake steps before the GET. Response waits for the whole
// body. Done tells Run to close the slot and reuse it.
enum class Stage { Connecting, ProxyReply, SocksMethod, SocksReply, Response, Done };

// One slot of the in-flight pool, reset by Start for each new connection. `in` holds received
// bytes that no stage has consumed yet, so a reply split across reads is reassembled here.
struct Exchange {
    int fd = -1;
    uint32_t generation = 0;  // tells a stale event of the slot's previous connection apart
    Stage stage = Stage::Connecting;
    // Latency start. In keep-alive modes it is reset before each GET, so handshake time is left
    // out of the samples.
    Clock::time_point started;
    std::string in;
    size_t expected = 0;  // bytes of the whole response once the header is seen
    // GETs still to send through a keep-alive tunnel. Start sets it from count in every mode, but
    // only the keep-alive Response stage reads it.
    long keepAliveLeft = 0;
};

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string OriginGet(const Options& o, bool absolute, bool keepAlive) {
    std::string target = absolute ? "http://127.0.0.1:" + std::to_string(o.originPort) + o.path : o.path;
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.originPort) +
           "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
}

// Finishes the send on a nonblocking socket. On EAGAIN it waits up to one second for room and
// retries, so a full send buffer stalls the whole event loop rather than queuing data. Any other
// error, or a zero-byte send, returns false.
bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Length of a complete HTTP response in `in`, 0 while the header is not complete.
size_t ResponseLength(const std::string& in) {
    // The header ends at the first blank line; the body length is added after it.
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t length = 0;
    const size_t at = in.find("Content-Length:");
    const size_t atLower = in.find("content-length:");
    // A "Content-Length:" found after the header end (in the body) or not found at all (npos) is
    // passed over for the lowercase spelling. Only a match inside the header is used.
    const size_t found = at < end ? at : atLower;
    // 15 is the length of "Content-Length:"; strtoul skips the space after it. Example: a header
    // ending at offset 100 with length 1024 gives 100 + 4 + 1024 = 1128. A header with neither
    // spelling yields end + 4, meaning no body.
    if (found < end) length = std::strtoul(in.c_str() + found + 15, nullptr, 10);
    return end + 4 + length;
}

class Load {
  public:
    // One epoll set serves every slot for the life of the object.
    explicit Load(Options o) : o_(std::move(o)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

    // Fills every slot, then loops on epoll until no exchange is active or the deadline passes.
    // Each finished slot is closed and started again while count and time allow. Keep-alive modes
    // use a single slot and a single tunnel, and count applies to the GETs inside it.
    int Run() {
        const bool keepAlive = o_.mode.starts_with("keepalive-");
        const auto deadline = Clock::now() + std::chrono::duration<double>(o_.seconds);
        const long total = keepAlive ? 1 : o_.count;
        exchanges_.resize(static_cast<size_t>(keepAlive ? 1 : o_.inflight));
        const auto begin = Clock::now();
        long started = 0;
        for (auto& e : exchanges_) {
            if (started < total) {
                Start(e);
                ++started;
            }
        }
        std::vector<epoll_event> events(256);
        // The 100 ms wait lets the deadline be checked even when no events arrive.
        while (active_ > 0 && Clock::now() < deadline) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                // The low 32 bits of the key are the slot index and the high 32 bits are the
                // generation; see Key.
                Exchange& e = exchanges_[events[i].data.u64 & 0xffffffffu];
                // Drops an event left over from a slot's previous connection: once Start bumps the
                // generation, old keys no longer match.
                if (e.fd < 0 || e.generation != events[i].data.u64 >> 32) continue;
                if (!Step(e, events[i].events)) continue;
                // finished (or failed): close and start the next one
                if (e.fd >= 0) {
                    ::close(e.fd);
                    e.fd = -1;
                }
                --active_;
                // A slot that finishes after the deadline is not refilled, so active_ winds down.
                if (started < total && Clock::now() < deadline) {
                    Start(e);
                    ++started;
                }
            }
        }
        // Elapsed time runs from before the first connect, so the rate includes start-up.
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        std::sort(latencies_.begin(), latencies_.end());
        auto pct = [&](double p) {
            if (latencies_.empty()) return 0.0;
            // Takes the sample at index floor(p × size), capped at the last one. Example: with 200
            // samples, p 0.99 picks index 198. No samples gives 0.
            return latencies_[std::min(latencies_.size() - 1, static_cast<size_t>(p * latencies_.size()))];
        };
        std::printf("count=%zu seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f errors=%ld\n",
                    latencies_.size(), elapsed, latencies_.size() / elapsed, pct(0.50), pct(0.99), errors_);
        return 0;
    }

    // Opens the hold tunnels one after another on blocking sockets. Each completes the SOCKS5
    // greeting (a 2-byte reply) and the CONNECT (a 10-byte reply whose second byte must be zero).
    // It then prints the count and waits before closing them all. Any failure returns 1 at once.
    int Hold() {
        std::vector<int> fds;
        for (int i = 0; i < o_.hold; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(o_.proxyPort);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail("connect");
            char buffer[16];
            if (!SendAll(fd, std::string_view("\x05\x01\x00", 3)) || ::recv(fd, buffer, 2, MSG_WAITALL) != 2)
                return Fail("method");
            if (!SendAll(fd, SocksRequest()) || ::recv(fd, buffer, 10, MSG_WAITALL) != 10 || buffer[1] != 0)
                return Fail("request");
            fds.push_back(fd);
        }
        std::printf("ready %zu\n", fds.size());
        std::fflush(stdout);
        pollfd input{0, POLLIN, 0};
        ::poll(&input, 1, static_cast<int>(o_.seconds * 1000));
        for (int fd : fds) ::close(fd);
        return 0;
    }

  private:
    // Reports errno, so it must be called right after the failing call.
    static int Fail(const char* what) {
        std::fprintf(stderr, "hold: %s failed: %s\n", what, std::strerror(errno));
        return 1;
    }

    // A fixed 8-byte prefix for loopback, then the origin port high byte first. Example: port 8080
    // appends 0x1f, 0x90.
    std::string SocksRequest() const {
        std::string r("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        r.push_back(static_cast<char>(o_.originPort >> 8));
        r.push_back(static_cast<char>(o_.originPort & 0xff));
        return r;
    }

    uint64_t Key(const Exchange& e) const {
        // The pointer difference gives the slot index. It stays valid because exchanges_ is
        // resized only before any slot starts.
        return static_cast<uint64_t>(&e - exchanges_.data()) | (uint64_t{e.generation} << 32);
    }

    void Start(Exchange& e) {
        // The generation is bumped before the slot is reset, so events queued for the old
        // descriptor no longer match the new key.
        const uint32_t generation = e.generation + 1;
        e = Exchange{};
        e.generation = generation;
        e.started = Clock::now();
        e.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(e.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const bool direct = o_.mode == "direct";
        sockaddr_in a = Loopback(direct ? o_.originPort : o_.proxyPort);
        ::connect(e.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        e.keepAliveLeft = o_.count;
        epoll_event ev{};
        // EPOLLOUT signals that the connect has finished; EPOLLIN is kept so a refused connection
        // or data also wakes the loop.
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = Key(e);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, e.fd, &ev);
        ++active_;
    }

    // Returns true when the exchange is over (done or failed).
    bool Step(Exchange& e, uint32_t events) {
        // The first writable event means the connect is done. Interest then drops to EPOLLIN only,
        // so a socket that is always writable stops waking the loop, and the mode's first message
        // is sent.
        if (e.stage == Stage::Connecting) {
            if ((events & (EPOLLERR | EPOLLHUP)) != 0) return Failed(e);
            if ((events & EPOLLOUT) == 0) return false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = Key(e);
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, e.fd, &ev);
            const std::string& m = o_.mode;
            bool ok;
            if (m == "direct") {
                ok = SendAll(e.fd, OriginGet(o_, false, false));
                e.stage = Stage::Response;
            } else if (m == "get") {
                ok = SendAll(e.fd, OriginGet(o_, true, false));
                e.stage = Stage::Response;
            } else if (m == "connect" || m == "keepalive-connect") {
                ok = SendAll(e.fd, "CONNECT 127.0.0.1:" + std::to_string(o_.originPort) +
                                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o_.originPort) +
                                       "\r\n\r\n");
                e.stage = Stage::ProxyReply;
            } else {
                ok = SendAll(e.fd, std::string_view("\x05\x01\x00", 3));
                e.stage = Stage::SocksMethod;
            }
            return ok ? false : Failed(e);
        }
        char buffer[65536];
        // Reads until EAGAIN and feeds each chunk to Advance, which may finish the exchange
        // partway through.
        for (;;) {
            ssize_t n = ::recv(e.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return false;
            // Zero bytes means the peer closed; a negative value is any other read error.
            if (n <= 0) {
                // The proxy or origin closed: complete only if the response was whole.
                if (e.stage == Stage::Response && e.expected > 0 && e.in.size() >= e.expected)
                    return Finished(e);
                return Failed(e);
            }
            e.in.append(buffer, static_cast<size_t>(n));
            if (Advance(e)) return true;
        }
    }

    // Moves through the stages with what has arrived; true when the exchange is over.
    bool Advance(Exchange& e) {
        const bool keepAlive = o_.mode.starts_with("keepalive-");
        // The loop lets one buffer carry several stages, for example the SOCKS method reply and
        // the CONNECT reply arriving together.
        for (;;) {
            switch (e.stage) {
                case Stage::SocksMethod:
                    if (e.in.size() < 2) return false;
                    // The reply must start with 5 and then 0; anything else ends the exchange as
                    // an error.
                    if (e.in[0] != 5 || e.in[1] != 0) return Failed(e);
                    e.in.erase(0, 2);
                    if (!SendAll(e.fd, SocksRequest())) return Failed(e);
                    e.stage = Stage::SocksReply;
                    continue;
                case Stage::SocksReply:
                    // The CONNECT reply is taken as exactly 10 bytes, and only its second byte is
                    // checked.
                    if (e.in.size() < 10) return false;
                    if (e.in[1] != 0) return Failed(e);
                    e.in.erase(0, 10);
                    if (!SendAll(e.fd, OriginGet(o_, false, keepAlive))) return Failed(e);
                    e.stage = Stage::Response;
                    // In keep-alive modes, latency starts when the first GET goes out, not at
                    // connect.
                    e.started = keepAlive ? Clock::now() : e.started;
                    continue;
                case Stage::ProxyReply: {
                    const size_t end = e.in.find("\r\n\r\n");
                    if (end == std::string::npos) return false;
                    // Only a 200 status line in HTTP/1.0 or HTTP/1.1 is accepted. Bytes after the
                    // blank line stay in `in` for the Response stage.
                    if (e.in.compare(0, 12, "HTTP/1.0 200") != 0 && e.in.compare(0, 12, "HTTP/1.1 200") != 0)
                        return Failed(e);
                    e.in.erase(0, end + 4);
                    if (!SendAll(e.fd, OriginGet(o_, false, keepAlive))) return Failed(e);
                    e.stage = Stage::Response;
                    e.started = keepAlive ? Clock::now() : e.started;
                    continue;
                }
                case Stage::Response:
                    // expected stays 0 until the header is complete, then it is fixed for this
                    // response.
                    if (e.expected == 0) e.expected = ResponseLength(e.in);
                    if (e.expected == 0 || e.in.size() < e.expected) return false;
                    // The exchange completes on the byte count without waiting for the close; Run
                    // then closes the socket.
                    if (!keepAlive) return Finished(e);
                    latencies_.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - e.started).count());
                    // This GET's sample is already recorded, so Finished is told not to add
                    // another. Example: count 3 records three samples and then ends the tunnel.
                    if (--e.keepAliveLeft <= 0) return Finished(e, false);
                    // Drops the consumed response but keeps any bytes beyond it for the next one.
                    e.in.erase(0, e.expected);
                    e.expected = 0;
                    e.started = Clock::now();
                    if (!SendAll(e.fd, OriginGet(o_, false, true))) return Failed(e);
                    continue;
                // Connecting is handled in Step, and Done has nothing left to parse.
                default:
                    return false;
            }
        }
    }

    // Records latency in milliseconds from e.started. Done makes Run close the slot and reuse it.
    bool Finished(Exchange& e, bool record = true) {
        if (record)
            latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - e.started).count());
        e.stage = Stage::Done;
        return true;
    }
    // A failure adds to errors_ and leaves no latency sample.
    bool Failed(Exchange& e) {
        ++errors_;
        e.stage = Stage::Done;
        return true;
    }

    Options o_;
    int epoll_;
    std::vector<Exchange> exchanges_;
    std::vector<double> latencies_;
    long errors_ = 0;
    // Open connections. Run keeps looping while any remain.
    long active_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_loadclient MODE --proxy PORT --origin PORT [...]\n");
        return 2;
    }
    Options o;
    o.mode = argv[1];
    // Flags come in pairs after MODE. A final flag with no value is skipped, and an unknown flag
    // exits with status 2.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string_view k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--proxy")
            o.proxyPort = std::atoi(v);
        else if (k == "--origin")
            o.originPort = std::atoi(v);
        else if (k == "--path")
            o.path = v;
        else if (k == "--inflight")
            o.inflight = std::max(1, std::atoi(v));
        else if (k == "--count")
            o.count = std::max(1L, std::atol(v));
        else if (k == "--seconds")
            o.seconds = std::atof(v);
        else if (k == "--hold")
            o.hold = std::atoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    Load load(o);
    // hold-socks5 goes to Hold; every other mode string, unknown ones included, goes to Run.
    return o.mode == "hold-socks5" ? load.Hold() : load.Run();
}
