/*
 * Implements the loopback test helpers, where every blocking step first polls through WaitFor with
 * the kGuardMs guard, so an event that never comes throws instead of hanging. Peer keeps received
 * bytes in pending_, and ReadUntil, ReadExactly, ReadToEnd and AtEnd all draw from that buffer,
 * which Fill tops up one recv at a time. Listener binds port 0 and reads back the port the system
 * chose. Origin runs an accept-and-handle loop on its own thread, which Finish stops through a
 * self-pipe. Child spawns a process with stdout on a pipe, and it is killed on destruction unless
 * Wait has already reaped it.
 */
#include "Support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawnp, so spawned children inherit the test's environment, including the PATH
// used to find curl.
extern char** environ;

namespace proxytest {

namespace {

// Appends strerror(errno), so it must run straight after the failing call, before anything else
// can overwrite errno.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Returns as soon as poll reports anything on fd, which includes POLLHUP and POLLERR as well as
// the requested events, so callers still check the result of their own call. A signal (EINTR)
// restarts the wait with a full guard period.
void WaitFor(int fd, short events, const char* what) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, kGuardMs);
        if (n > 0) return;
        if (n == 0) throw std::runtime_error(std::string("gave up waiting: ") + what);
        if (errno != EINTR) Fail("poll");
    }
}

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Connects synchronously, so a refused or failed connect throws here instead of surfacing later on
// the first send.
Peer Peer::Connect(uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) Fail("socket");
    const sockaddr_in address = LoopbackAddress(port);
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("connect");
    // TCP_NODELAY makes small writes such as a lone request line leave at once instead of being
    // held back by Nagle's algorithm. A failure to set it is ignored.
    const int one = 1;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Peer(std::move(socket));
}

// Sends without blocking, paced by poll: each round sends what the kernel accepts and trims that
// much from the view, so a 2 MiB buffer taken 1 MiB at a time loops until it is empty.
// MSG_NOSIGNAL turns a closed peer into an error that Fail throws, instead of a SIGPIPE that would
// kill the test.
void Peer::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        WaitFor(socket_.Get(), POLLOUT, "send");
        const long n = ::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (errno != EINTR && errno != EAGAIN) {
            Fail("send");
        }
    }
}

// Sends FIN but keeps the read side open, so the other end sees end of stream and can still
// answer.
void Peer::ShutdownSend() {
    ::shutdown(socket_.Get(), SHUT_WR);
}

// Each call does one guarded poll and one recv of up to 64 KiB, appended to pending_. EINTR and
// EAGAIN loop back to the poll. A reset counts as an orderly close and returns false.
bool Peer::Fill() {
    char buffer[65536];
    for (;;) {
        WaitFor(socket_.Get(), POLLIN, "receive");
        const long n = ::recv(socket_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            pending_.append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n == 0 || errno == ECONNRESET) return false;
        if (errno != EINTR && errno != EAGAIN) Fail("recv");
    }
}

// Searches pending_ from its start again after every Fill, so a marker split across two receives
// is still found. Example: with pending_ "HEAD\r\n\r\nBODY", found is 4, the first 8 bytes are
// returned and "BODY" stays buffered.
std::string Peer::ReadUntil(std::string_view marker) {
    size_t found;
    while ((found = pending_.find(marker)) == std::string::npos) {
        if (!Fill())
            throw std::runtime_error("closed before \"" + std::string(marker) + "\"; got: " + pending_);
    }
    std::string result = pending_.substr(0, found + marker.size());
    pending_.erase(0, found + marker.size());
    return result;
}

// A count of 0, or bytes already buffered, returns without reading. Any bytes beyond count stay in
// pending_ for the next read.
std::string Peer::ReadExactly(size_t count) {
    while (pending_.size() < count) {
        if (!Fill()) throw std::runtime_error("closed after " + std::to_string(pending_.size()) + " bytes");
    }
    std::string result = pending_.substr(0, count);
    pending_.erase(0, count);
    return result;
}

// Bytes buffered by earlier reads are included in the result, and pending_ is left empty.
std::string Peer::ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(pending_, {});
}

// Buffered bytes mean not at end, without touching the socket. Otherwise one read happens, and any
// data it brings is kept in pending_ and makes the result false.
bool Peer::AtEnd() {
    return pending_.empty() && !Fill();
}

Listener::Listener(const std::string& ip) {
    // A colon selects IPv6, as in "::1"; anything else is treated as IPv4.
    const TIdIPVersion version = ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
    socket_ = Socket(::socket(version == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.Valid()) Fail("socket");
    sockaddr_storage address{};
    // Binding port 0 lets the system pick a free port. getsockname reads the real port back
    // afterwards.
    socklen_t length = 0;
    if (!MakeSockAddr(ip, 0, version, address, length) ||
        ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        Fail("bind");
    // A backlog of 64 lets connections queue while Origin's thread is still busy with an earlier
    // one.
    if (::listen(socket_.Get(), 64) != 0) Fail("listen");
    // Reset to the full storage size, because bind was given only the address's own length.
    length = sizeof address;
    ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = AddressText(reinterpret_cast<sockaddr*>(&address)).second;
}

Peer Listener::Accept() {
    WaitFor(socket_.Get(), POLLIN, "accept");
    // accept4 with SOCK_CLOEXEC keeps accepted sockets from leaking into spawned children.
    Socket accepted(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.Valid()) Fail("accept");
    return Peer(std::move(accepted));
}

// The thread accepts one connection per round and runs the handler to completion before polling
// again, so connections are served strictly one after another. Exceptions from Accept or from the
// handler are appended to failures_ and the loop goes on. A poll error other than EINTR ends the
// thread.
Origin::Origin(Handler handler, const std::string& ip) : listener_(ip), handler_(std::move(handler)) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) Fail("pipe");
    wakeRead_ = Socket(pipeFds[0]);
    wakeWrite_ = Socket(pipeFds[1]);
    thread_ = std::thread([this] {
        for (;;) {
            // The wake byte is never read, so after Finish the pipe stays readable. The loop
            // leaves at the first round in which no connection is waiting.
            pollfd fds[2] = {{listener_.Fd(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Connections already queued are served before a stop: a test that asks to finish
            // has seen its exchanges end, but the origin may not have accepted them yet.
            if (fds[0].revents == 0 && fds[1].revents != 0) break;
            try {
                Peer peer = listener_.Accept();
                // Counted before the handler runs, so Connections() also includes connections
                // whose handler threw.
                ++connections_;
                handler_(peer);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                failures_ += std::string(e.what()) + "\n";
            }
        }
    });
}

// Joining here keeps everything the handler captured by reference alive until serving has ended.
Origin::~Origin() {
    Finish();
}

// The joinable check makes a second call, such as the destructor after an explicit Finish, skip
// the wake and the join and just return the failures again.
std::string Origin::Finish() {
    if (thread_.joinable()) {
        (void)!::write(wakeWrite_.Get(), "x", 1);
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    return failures_;
}

ReceivedRequest Origin::ReadRequest(Peer& peer) {
    ReceivedRequest request;
    request.head = peer.ReadUntil("\r\n\r\n");
    std::istringstream lines(request.head);
    std::string line;
    while (std::getline(lines, line)) {
        // Matches the header name case-insensitively. std::stoul skips the blank after the colon
        // and stops at the trailing '\r' that getline leaves. Example: "Content-Length: 5\r" reads
        // a 5-byte body. A non-numeric value throws, and the Origin loop records that as a
        // failure.
        if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            request.body = peer.ReadExactly(std::stoul(line.substr(15)));
            break;
        }
    }
    return request;
}

Proxy::Proxy(TIdHTTPProxyTransferMode mode, const std::function<void(TIdHTTPProxyServer&)>& configure) {
    server.DefaultPort = 0;
    server.DefaultTransferMode = mode;
    server.Bindings.Clear();
    auto& binding = server.Bindings.Add();
    binding.IP = "127.0.0.1";
    if (configure) configure(server);
    server.SetActive(true);
}

Child::Child(const std::vector<std::string>& argv, const std::string& folder) {
    int pipeFds[2];
    // Both ends are close-on-exec, so only the dup2 copy on stdout reaches the child.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) Fail("pipe");
    stdout_ = Socket(pipeFds[0]);
    // The parent's copy of the write end closes when the constructor returns, so reads see end of
    // file once the child closes its stdout.
    Socket writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    // stdin comes from /dev/null, so the child gets end of file at once instead of waiting for
    // terminal input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> args;
    // The pointers refer into argv's strings and are needed only during the spawn call.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // posix_spawnp returns its error instead of setting errno, so the code is copied into
        // errno for Fail's message.
        errno = error;
        Fail("spawn " + argv[0]);
    }
}

// Only a child that Wait has not reaped is killed and reaped here, so none is left behind as a
// zombie.
Child::~Child() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// start is local, so each call rescans output_ from its beginning, and a line matched by an
// earlier call matches again. Only complete lines ending in '\n' are checked; an unfinished last
// line waits for more output.
std::string Child::WaitForLine(std::string_view text) {
    size_t start = 0;
    for (;;) {
        size_t end;
        while ((end = output_.find('\n', start)) != std::string::npos) {
            std::string line = output_.substr(start, end - start);
            start = end + 1;
            if (line.find(text) != std::string::npos) return line;
        }
        WaitFor(stdout_.Get(), POLLIN, "child output");
        char buffer[4096];
        const long n = ::read(stdout_.Get(), buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("child ended its output before \"" + std::string(text) + "\"");
        output_.append(buffer, static_cast<size_t>(n));
    }
}

// Reads stdout to end of file before reaping the child, so output_ ends up complete. Each read is
// guarded, so a child that stays silent for kGuardMs throws. A read error other than EINTR also
// ends the loop.
int Child::Wait() {
    char buffer[65536];
    for (;;) {
        WaitFor(stdout_.Get(), POLLIN, "child exit");
        const long n = ::read(stdout_.Get(), buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "httpproxy-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder.
    // pattern.data() is writable since C++17.
    if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Removal errors are ignored, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(File(name), std::ios::binary) << content;
    return File(name);
}

std::string TempDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    // A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BinaryData(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    // The multiplier and the +1 make different seeds start different streams, and seed 0 starts
    // from state 1.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& c : data) {
        state = state * 1664525u + 1013904223u;
        // The state is a 32-bit linear congruential generator wrapping modulo 2^32. Only its top
        // byte is kept, because the low bits of such a generator repeat with short periods.
        c = static_cast<char>(state >> 24);
    }
    return data;
}

int RunCurl(const std::vector<std::string>& args, std::string* output) {
    // --noproxy "" makes curl ignore any proxy environment variables, so only an explicit --proxy
    // in args applies. Only stdout is captured, and curl's -sS error messages go to the test's
    // stderr.
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    Child curl(argv);
    const int status = curl.Wait();
    if (output) *output = curl.Output();
    return status;
}

}  // namespace proxytest
