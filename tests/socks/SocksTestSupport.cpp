/*
 * Builds loopback test plumbing on raw POSIX sockets. TestSocket wraps one connected descriptor
 * and does non-blocking send and recv, each gated by WaitFor so that every wait ends at kDeadline.
 * TestListener and FarServer accept connections. FarServer runs a poll loop on its own thread that
 * hands each accepted socket to a handler on a new worker thread, recording the peer port under a
 * mutex. HttpOrigin and the Echo, SendAndClose and Hold handlers are FarServer handlers;
 * RunningSocksServer counts ended handlings and collects failures through the server's callbacks;
 * RunProcess spawns a program and drains its two output pipes until they close or the deadline
 * passes.
 */
#include "tests/socks/SocksTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

namespace sockstest {
namespace {

// Builds the exception from errno as it is at this moment, so it must be called right after the
// failing system call, before anything else can change errno.
[[noreturn]] void Fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds left until the deadline, clamped at 0 once it has passed, so poll then returns at
// once and the caller sees a time-out; a 30 s deadline that has just started gives about 30000.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // A signal may interrupt poll; the loop retries with the time left recomputed, so
    // interruptions never stretch the wait past the deadline. Any other poll error throws.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, RemainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) Fail("poll");
    }
}

sockaddr_storage MakeAddress(const std::string& ip, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (ip.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) throw std::invalid_argument(ip);
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) throw std::invalid_argument(ip);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

// Reads the port from whichever family the address holds and converts it from network to host
// order.
uint16_t PortOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// Uses the same colon test as MakeAddress, so the socket family matches the address it is later
// bound or connected to.
int NewSocket(const std::string& ip) {
    const int fd =
        ::socket(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    return fd;
}

// Port 0 lets the kernel pick a free port; every caller here passes 0 and reads the chosen port
// back with getsockname.
void BindTo(int fd, const std::string& ip, uint16_t port) {
    socklen_t length = 0;
    const sockaddr_storage address = MakeAddress(ip, port, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) Fail("bind");
}

}  // namespace

// Writes two uppercase hex digits per byte, separated by spaces. Inputs over 80 bytes are cut
// after 64: 100 bytes give the first 64 pairs, then "... (100 bytes)". Inputs of 80 bytes or fewer
// are shown whole.
std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ' ';
        if (i == 64 && bytes.size() > 80) {
            text += "... (" + std::to_string(bytes.size()) + " bytes)";
            break;
        }
        const auto byte = static_cast<uint8_t>(bytes[i]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Each value is narrowed to char, so only its low 8 bits survive: 256 becomes 0.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

// Gives two bytes, high byte first as in network order: port 1080 (0x0438) gives 04 38.
std::string PortBytes(uint16_t port) {
    return Bytes({port >> 8, port & 0xFF});
}

// Each byte keeps the low 8 bits of one mt19937 output. The same size and seed therefore reproduce
// the same bytes, and a longer pattern starts with the shorter one.
std::string Pattern(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// --- TestSocket ---

TestSocket::TestSocket(TestSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The self check keeps a self-move from closing the descriptor it is about to take over.
TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TestSocket::~TestSocket() {
    Close();
}

// Swapping in -1 before closing makes a second Close, or the destructor after it, do nothing.
void TestSocket::Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The TestSocket owns the descriptor from the start, so a throw from bind or connect still closes
// it. Binding to `sourceIp` before connect fixes the source address. TCP_NODELAY sends small test
// messages at once instead of holding them back under Nagle's algorithm; its result is not
// checked.
TestSocket TestSocket::Connect(const std::string& ip, uint16_t port, const std::string& sourceIp) {
    TestSocket socket(NewSocket(ip));
    if (!sourceIp.empty()) BindTo(socket.fd_, sourceIp, 0);
    socklen_t length = 0;
    const sockaddr_storage address = MakeAddress(ip, port, length);
    if (::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) Fail("connect");
    const int one = 1;
    ::setsockopt(socket.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

TestSocket TestSocket::BoundOnly(const std::string& ip) {
    TestSocket socket(NewSocket(ip));
    BindTo(socket.fd_, ip, 0);
    return socket;
}

// Asks the kernel for the bound address, which is how a port chosen for port 0 becomes known.
uint16_t TestSocket::LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
    return PortOf(address);
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which throws, instead of a
// SIGPIPE that would end the test process. MSG_DONTWAIT plus WaitFor on POLLOUT keeps a full send
// buffer from blocking past the deadline; partial sends shrink the view and loop.
void TestSocket::Send(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitFor(fd_, POLLOUT, deadline)) throw std::runtime_error("send timed out");
        } else {
            Fail("send");
        }
    }
}

// Never asks recv for more than is still missing, so bytes beyond `count` stay queued for the next
// read. Time-out, end of stream and hard errors all just stop the loop, so callers check the
// length; EAGAIN and EINTR retry.
std::string TestSocket::Read(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string bytes;
    while (bytes.size() < count) {
        if (!WaitFor(fd_, POLLIN, deadline)) break;
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), MSG_DONTWAIT);
        if (got > 0) {
            bytes.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;  // end of stream or reset
        }
    }
    return bytes;
}

// Returns after the first successful recv. Time-out, end of stream and errors all give an empty
// string, so callers cannot tell them apart; Echo relies on the empty string to stop.
std::string TestSocket::ReadSome(size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        if (!WaitFor(fd_, POLLIN, deadline)) return {};
        std::string bytes(limit, '\0');
        const ssize_t got = ::recv(fd_, bytes.data(), limit, MSG_DONTWAIT);
        if (got > 0) {
            bytes.resize(static_cast<size_t>(got));
            return bytes;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) return {};
    }
}

// Unlike Read, a time-out here throws, with a hex dump of whatever did arrive. End of stream, or
// any recv error other than EAGAIN or EINTR, returns the data collected so far.
std::string TestSocket::ReadToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string bytes;
    for (;;) {
        if (!WaitFor(fd_, POLLIN, deadline)) throw std::runtime_error("peer did not close: " + Hex(bytes));
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            bytes.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return bytes;
        }
    }
}

// MSG_PEEK leaves any byte in place for later reads. Pending data (got 1) or a time-out gives
// false; only end of stream or a hard error gives true.
bool TestSocket::PeerClosed() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    if (!WaitFor(fd_, POLLIN, deadline)) return false;
    char byte;
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
}

// Half-closes the connection: the peer reads end of stream while this side can still read.
void TestSocket::ShutdownWrite() {
    if (::shutdown(fd_, SHUT_WR) != 0) Fail("shutdown");
}

// --- TestListener ---

TestListener::TestListener(const std::string& ip) {
    // Binds to port 0 and reads the chosen port back, so Port() is valid once construction ends.
    // The backlog of 64 lets connections queue while no Accept is waiting.
    fd_ = NewSocket(ip);
    BindTo(fd_, ip, 0);
    if (::listen(fd_, 64) != 0) Fail("listen");
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
    port_ = PortOf(address);
}

TestListener::~TestListener() {
    if (fd_ >= 0) ::close(fd_);
}

TestSocket TestListener::Accept() {
    // On time-out this returns a default TestSocket whose descriptor is -1; callers check Fd()
    // instead of catching an exception.
    if (!WaitFor(fd_, POLLIN, std::chrono::steady_clock::now() + kDeadline)) return TestSocket();
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) Fail("accept");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TestSocket(fd);
}

// --- FarServer ---

FarServer::FarServer(Handler handler, const std::string& ip) : listener_(ip), handler_(std::move(handler)) {
    // The stop pipe must exist before the acceptor thread starts, since AcceptLoop polls its read
    // end.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) Fail("pipe");
    acceptor_ = std::jthread([this] { AcceptLoop(); });
}

// The byte wakes AcceptLoop's poll on the pipe. The acceptor is joined first, so no worker can be
// added while workers_ is cleared. Destroying each jthread then joins its handler, which finishes
// only when the handler returns.
FarServer::~FarServer() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &byte, 1);
    acceptor_.join();
    workers_.clear();  // joins every handler
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void FarServer::AcceptLoop() {
    for (;;) {
        // Blocks with no time-out on both the listener and the stop pipe; poll errors other than
        // EINTR end the loop.
        pollfd entries[2] = {{listener_.Fd(), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe is checked before accepting, so a stop wins even when a connection is
        // waiting too.
        if (entries[1].revents != 0) return;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener_.Fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        // A failed accept is skipped and the loop polls again instead of ending.
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The port is recorded and the worker started under the same lock that WaitForConnections
        // and PeerPorts take, so a waiter woken by notify_all sees the new port.
        std::lock_guard lock(mutex_);
        peerPorts_.push_back(PortOf(peer));
        // The worker owns the descriptor through its own TestSocket and closes it when the handler
        // returns. Handler exceptions are swallowed, so one failing connection neither ends the
        // process through std::terminate nor stops the server.
        workers_.emplace_back([this, fd] {
            TestSocket socket(fd);
            try {
                handler_(socket);
            } catch (const std::exception&) {
                // The test sees the effect on its own side.
            }
        });
        accepted_.notify_all();
    }
}

std::vector<uint16_t> FarServer::PeerPorts() {
    std::lock_guard lock(mutex_);
    return peerPorts_;
}

// The predicate form also covers connections accepted before the call and spurious wake-ups; false
// means fewer than `count` arrived within kDeadline.
bool FarServer::WaitForConnections(size_t count) {
    std::unique_lock lock(mutex_);
    return accepted_.wait_for(lock, kDeadline, [&] { return peerPorts_.size() >= count; });
}

// Echoes each chunk back until ReadSome returns empty, which happens when the peer closed, reset,
// or stayed silent for kDeadline.
FarServer::Handler FarServer::Echo() {
    return [](TestSocket& socket) {
        for (;;) {
            const std::string chunk = socket.ReadSome(65536);
            if (chunk.empty()) return;
            socket.Send(chunk);
        }
    };
}

// The bytes are moved into the closure; the connection closes when the handler returns and the
// worker's TestSocket is destroyed.
FarServer::Handler FarServer::SendAndClose(std::string bytes) {
    return [bytes = std::move(bytes)](TestSocket& socket) { socket.Send(bytes); };
}

// ReadToEnd throws if the client stays silent past kDeadline, and FarServer swallows that
// exception.
FarServer::Handler FarServer::Hold() {
    return [](TestSocket& socket) { socket.ReadToEnd(); };
}

// --- HttpOrigin ---

HttpOrigin::HttpOrigin(std::string body)
    : body_(std::move(body)), server_([this](TestSocket& socket) {
          // Reads one byte at a time, so the head stops exactly at the blank line and no byte
          // after it is consumed. A peer that closes before the blank line ends the handler
          // without being recorded or answered.
          std::string head;
          while (head.find("\r\n\r\n") == std::string::npos) {
              const std::string byte = socket.Read(1);
              if (byte.empty()) return;
              head += byte;
          }
          {
              // Handlers run on FarServer worker threads, so the list is guarded. server_ is
              // declared after mutex_, requests_ and body_, so those exist before any connection
              // is accepted and outlive the server's threads.
              std::lock_guard lock(mutex_);
              requests_.push_back(head);
          }
          // Content-Length is the body's size in bytes, for example 5 for "hello"; the connection
          // closes when the handler returns.
          socket.Send("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
      }) {}

std::vector<std::string> HttpOrigin::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// --- RunningSocksServer ---

RunningSocksServer::RunningSocksServer(std::string ip) : ip_(std::move(ip)) {
    // The handler does nothing and leaves the bool as the server passed it.
    Server.OnAuthenticate = [](TIdSocksServerContext&, bool&) {};
    // Callbacks run on the server's connection threads, so both shared values are guarded by
    // mutex_.
    Server.OnException = [this](TIdContext&, const std::exception& failure) {
        std::lock_guard lock(mutex_);
        failures_.emplace_back(failure.what());
    };
    // Each ended client handling raises the count and wakes WaitForEnded.
    Server.OnDisconnect = [this](TIdContext&) {
        std::lock_guard lock(mutex_);
        ++ended_;
        changed_.notify_all();
    };
}

// Stopping here, in the destructor body, happens before mutex_ and changed_ are destroyed, so a
// late callback cannot touch them.
RunningSocksServer::~RunningSocksServer() {
    Server.SetActive(false);
}

// Sets up a single binding on ip_ with DefaultPort 0. port_ is copied from the binding only after
// activation, so Port() is meaningful only once Start has run.
void RunningSocksServer::Start() {
    Server.DefaultPort = 0;
    Server.Bindings.Clear();
    Server.Bindings.Add().IP = ip_;
    Server.SetActive(true);
    port_ = Server.Bindings[0].Port;
}

std::vector<std::string> RunningSocksServer::Failures() {
    std::lock_guard lock(mutex_);
    return failures_;
}

// ended_ counts from construction and is never reset, so `count` is a running total.
bool RunningSocksServer::WaitForEnded(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return ended_ >= count; });
}

// --- RunProcess ---

ProcessResult RunProcess(const std::vector<std::string>& argv) {
    // Both pipes are close-on-exec. The dup2 actions give the child descriptors 1 and 2 without
    // that flag, so of these only stdout, stderr and the /dev/null stdin survive the exec.
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program; the const_cast
    // only meets the C interface.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // A clean environment: no proxy variables or user configuration can steer the client.
    char path[] = "PATH=/usr/bin:/bin";
    char home[] = "HOME=/nonexistent";
    char* env[] = {path, home, nullptr};

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed just above, so each read end reaches end of file when the
    // child exits. On spawn failure ExitCode stays -1 and Errors holds strerror of the returned
    // code.
    ProcessResult result;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.Errors = std::string("spawn failed: ") + std::strerror(spawned);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool outOpen = true;
    bool errOpen = true;
    bool timedOut = false;
    // Both pipes are drained in one loop, so a child writing a lot to one stream never blocks on a
    // full pipe while the other is being read. A closed stream's entry gets fd -1, which poll
    // ignores.
    while (outOpen || errOpen) {
        pollfd entries[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        const int ready = ::poll(entries, 2, RemainingMs(deadline));
        if (ready == 0) {
            timedOut = true;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents == 0) continue;
            // Any revents, including POLLHUP, triggers a read; 0 (end of file) or an error marks
            // that stream closed.
            const ssize_t got = ::read(entries[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? result.Output : result.Errors).append(chunk, static_cast<size_t>(got));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    // Only a time-out kills the child; waitpid then reaps it in either case.
    if (timedOut) ::kill(pid, SIGKILL);  // our own child, by its id
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ::close(err[0]);
    // A child ended by a signal, including the SIGKILL above, reports -1.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (timedOut) result.Errors += "\n(killed after the deadline)";
    return result;
}

}  // namespace sockstest
