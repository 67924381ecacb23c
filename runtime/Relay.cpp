#include "runtime/Relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// How much one splice asks for: as much as the pipe holds.
constexpr size_t kSpliceChunk = 1 << 20;
constexpr int kPipeSize = 256 * 1024;

// A pipe that stays with its thread between relays, so a busy thread does not create one per
// connection. A pipe that still holds bytes when its relay ends is closed instead of kept.
class ThreadPipe {
  public:
    ~ThreadPipe() { Close(); }
    bool Open() {
        if (fds_[0] >= 0) return true;
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        // A larger pipe moves a bulk transfer in fewer, bigger steps; its pages are only taken
        // while bytes sit in it. Where the system refuses, the default size serves.
        ::fcntl(fds_[1], F_SETPIPE_SZ, kPipeSize);
        return true;
    }
    void Close() {
        for (int& fd : fds_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    int ReadEnd() const { return fds_[0]; }
    int WriteEnd() const { return fds_[1]; }

  private:
    int fds_[2] = {-1, -1};
};

ThreadPipe& PipeOfThread(int index) {
    thread_local ThreadPipe pipes[2];
    return pipes[index];
}

// One direction of the relay: bytes read from `from` wait in a pipe (splice) or in the thread's
// buffer (read / write) until `to` has taken them. A direction reads again only once everything it
// read before has been written, so its memory stays bounded; while it waits for `to`, the other
// direction goes on.
class Direction {
  public:
    Direction(TIdTCPConnection& from, TIdTCPConnection& to, int index, bool splice)
        : from_(from), to_(to), index_(index) {
        if (splice && PipeOfThread(index).Open()) pipe_ = &PipeOfThread(index);
    }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;
    ~Direction() {
        if (pipe_ != nullptr && pending_ > 0) pipe_->Close();  // never hand stale bytes to the next relay
    }

    bool Open() const { return open_; }
    // What to wait for: readable `from`, or writable `to`.
    bool WantsRead() const { return open_ && pending_ == 0; }
    bool WantsWrite() const { return open_ && pending_ > 0; }

    void End() {
        to_.ShutdownSend();  // pass the end of stream on; the other direction goes on
        open_ = false;
    }

    // Moves bytes until `from` has nothing more or `to` takes nothing more (or a fair share has
    // moved, so that a fast direction does not keep the other waiting).
    void Pump() {
        if (!open_) return;
        for (int round = 0; round < kRoundsPerTurn; ++round) {
            if (pending_ > 0 && !Flush()) return;
            long n = pipe_ != nullptr ? FillPipe() : FillBuffer();
            if (n == 0) {
                End();
                return;
            }
            if (n < 0) return;  // nothing more for now
            pending_ = static_cast<size_t>(n);
            offset_ = 0;
        }
    }

  private:
    static constexpr int kRoundsPerTurn = 64;

    // >0 bytes taken in, 0 end of stream, <0 nothing there now.
    long FillPipe() {
        for (;;) {
            ssize_t n = ::splice(from_.Handle(), nullptr, pipe_->WriteEnd(), nullptr, kSpliceChunk,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            throw EIdSocketError(errno);
        }
    }

    long FillBuffer() {
        for (;;) {
            long n = from_.IOHandler()->RecvSome(ThreadTransferBuffer(1 + index_), kIdTransferSize);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            throw EIdSocketError(errno);
        }
    }

    // True when everything pending went out.
    bool Flush() {
        while (pending_ > 0) {
            long n;
            if (pipe_ != nullptr) {
                n = ::splice(pipe_->ReadEnd(), nullptr, to_.Handle(), nullptr, pending_,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            } else {
                n = to_.IOHandler()->SendSome(ThreadTransferBuffer(1 + index_) + offset_, pending_);
            }
            if (n > 0) {
                pending_ -= static_cast<size_t>(n);
                offset_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            throw EIdSocketError(n < 0 ? errno : EPIPE);
        }
        return true;
    }

    TIdTCPConnection& from_;
    TIdTCPConnection& to_;
    const int index_;
    ThreadPipe* pipe_ = nullptr;
    size_t pending_ = 0;  // bytes read and not yet written
    size_t offset_ = 0;   // where they start in the buffer
    bool open_ = true;
};

// Closes the thread's pipe unless it was left empty.
class PipeGuard {
  public:
    explicit PipeGuard(ThreadPipe& pipe) : pipe_(pipe) {}
    ~PipeGuard() {
        if (pending > 0) pipe_.Close();
    }
    size_t pending = 0;

  private:
    ThreadPipe& pipe_;
};

bool Spliceable(TIdTCPConnection& connection) {
    return connection.IOHandler() != nullptr && connection.IOHandler()->PassesRawBytes() &&
           connection.InputBufferIsEmpty();
}

}  // namespace

bool SpliceBytes(TIdTCPConnection& from, TIdTCPConnection& to, int64_t count) {
    IgnoreBrokenPipeSignal();
    ThreadPipe& pipe = PipeOfThread(0);
    if (!pipe.Open()) throw EIdSocketError(errno);
    PipeGuard guard(pipe);
    const bool untilClose = count < 0;
    uint64_t remaining = untilClose ? UINT64_MAX : static_cast<uint64_t>(count);
    for (;;) {
        // Fill the pipe from `from` while it has bytes and more are wanted.
        bool ended = false;
        while (remaining > 0 && guard.pending == 0) {
            ssize_t n = ::splice(from.Handle(), nullptr, pipe.WriteEnd(), nullptr,
                                 static_cast<size_t>(std::min<uint64_t>(remaining, kSpliceChunk)),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                guard.pending = static_cast<size_t>(n);
                remaining -= static_cast<uint64_t>(n);
                break;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                WaitForSocket(from.Handle(), POLLIN, -1);
                continue;
            }
            if (untilClose && errno == ECONNRESET) {  // a reset ends such a body like a close
                ended = true;
                break;
            }
            throw EIdSocketError(errno);
        }
        // Empty the pipe into `to`.
        while (guard.pending > 0) {
            ssize_t n = ::splice(pipe.ReadEnd(), nullptr, to.Handle(), nullptr, guard.pending,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                guard.pending -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                WaitForSocket(to.Handle(), POLLOUT, -1);
                continue;
            }
            throw EIdSocketError(n < 0 ? errno : EPIPE);
        }
        if (ended) return true;
        if (remaining == 0) return false;
    }
}

void RelayConnections(TIdTCPConnection& a, TIdTCPConnection& b) {
    // What arrived before the relay (say, with a request's header block) goes first.
    bool ended[2] = {false, false};
    TIdTCPConnection* from[2] = {&a, &b};
    TIdTCPConnection* to[2] = {&b, &a};
    for (int i = 0; i < 2; ++i) {
        from[i]->ExtractInputTo(*to[i]);
        if (from[i]->ClosedGracefully() || from[i]->Handle() < 0) {
            to[i]->ShutdownSend();
            ended[i] = true;
        }
    }

    // Where both ends are plain sockets the bytes never enter this process.
    const bool splice = Spliceable(a) && Spliceable(b);
    if (splice) IgnoreBrokenPipeSignal();
    Direction directions[2] = {{a, b, 0, splice}, {b, a, 1, splice}};
    for (int i = 0; i < 2; ++i) {
        if (ended[i]) directions[i].End();
    }

    const int abortFd = CurrentAbortFd();
    for (;;) {
        for (auto& d : directions) d.Pump();
        if (!directions[0].Open() && !directions[1].Open()) return;

        // a is read by direction 0 and written by direction 1; b the other way round.
        short events[2] = {0, 0};
        if (directions[0].WantsRead()) events[0] |= POLLIN;
        if (directions[1].WantsWrite()) events[0] |= POLLOUT;
        if (directions[1].WantsRead()) events[1] |= POLLIN;
        if (directions[0].WantsWrite()) events[1] |= POLLOUT;
        // A socket with nothing to wait for stays out of the set: a hang-up on it would otherwise
        // wake the wait again and again.
        pollfd set[3] = {{events[0] != 0 ? a.Handle() : -1, events[0], 0},
                         {events[1] != 0 ? b.Handle() : -1, events[1], 0},
                         {abortFd, POLLIN, 0}};
        const nfds_t count = abortFd >= 0 ? 3 : 2;
        while (::poll(set, count, -1) < 0) {
            if (errno != EINTR) throw EIdSocketError(errno);
        }
        if (count == 3 && set[2].revents != 0) throw EIdNotConnected();
    }
}
