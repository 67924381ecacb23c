/*
 * Implements the wire's ASCII codec and the buffered reads and writes of a TCP connection.
 * ReadFromSource appends each receive to buffer_. The unread part starts at head_, and the line,
 * byte, string and stream readers take from it through BufferData and Consume, receiving again
 * until enough has arrived. Every write ends in WriteRaw, which calls SendSome until all bytes are
 * out and waits for POLLOUT when the socket would block. A read deadline bounds only reads that
 * would otherwise wait without limit, and ReadStream can hand the unbuffered rest to SpliceBytes
 * when both handlers pass raw bytes.
 */
#include "runtime/Connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "runtime/Relay.h"

namespace {
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the UTF-8 sequence that `lead` starts, 0 when it cannot start one.
size_t Utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are refused because they could only begin an overlong two-byte form, and leads
    // above 0xF4 because they would encode past U+10FFFF; continuation bytes 0x80..0xBF and
    // 0xF8..0xFF fall through to 0.
    if ((lead & 0xE0) == 0xC0) return lead >= 0xC2 ? 2 : 0;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return lead <= 0xF4 ? 4 : 0;
    return 0;
}
}  // namespace

std::string AsciiDecode(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Each byte is judged alone, so the two received bytes C3 A9 become two U+FFFD, six bytes of
    // text; the reserve is only a lower bound.
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) {
            text.push_back(c);
        } else {
            text.append(kReplacementCharacter);
        }
    }
    return text;
}

std::string AsciiEncode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t length = Utf8SequenceLength(lead);
        bool complete = length > 0 && i + length <= text.size();
        for (size_t k = 1; complete && k < length; ++k) {
            complete = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (!complete) {  // a stray byte stands for one unknown character
            bytes.push_back('?');
            ++i;
        } else if (length == 1) {
            bytes.push_back(text[i++]);
        } else {
            // A character outside the basic plane is two UTF-16 code units, so two "?".
            bytes.append(length == 4 ? "??" : "?");
            i += length;
        }
    }
    return bytes;
}

long TIdIOHandlerSocket::RecvSome(char* buffer, size_t size) {
    return ::recv(socket_.Get(), buffer, size, 0);
}

long TIdIOHandlerSocket::SendSome(const char* buffer, size_t size) {
    // MSG_NOSIGNAL makes a send to a peer that has gone away fail with EPIPE instead of raising
    // SIGPIPE.
    return ::send(socket_.Get(), buffer, size, MSG_NOSIGNAL);
}

void TIdIOHandlerSocket::ShutdownSend() {
    // sendShut_ makes repeated calls no-ops and tells Close that the send side is already down.
    if (socket_.Valid() && !sendShut_) {
        ::shutdown(socket_.Get(), SHUT_WR);
        sendShut_ = true;
    }
}

void TIdIOHandlerSocket::Close() {
    if (socket_.Valid()) {
        // The sending side goes first so the peer sees an orderly end; once it is shut down
        // already (a relay passed the end of stream on) the close alone finishes the job.
        if (!sendShut_) ::shutdown(socket_.Get(), SHUT_RDWR);
        socket_.Close();
    }
}

char* ThreadTransferBuffer(int index) {
    // Three lazily allocated buffers per thread, so only indexes 0, 1 and 2 are valid;
    // make_unique_for_overwrite leaves their contents uninitialized.
    thread_local std::unique_ptr<char[]> buffers[3];
    auto& buffer = buffers[index];
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kIdTransferSize);
    return buffer.get();
}

void TIdConnectionStream::Write(const char* data, size_t size) {
    target_.WriteRaw(data, size);
}

TIdTCPConnection::~TIdTCPConnection() = default;

void TIdTCPConnection::SetIOHandler(std::unique_ptr<TIdIOHandlerSocket> handler) {
    ioHandler_ = std::move(handler);
    // A null handler leaves the previous binding in place; the read deadline is not reset here
    // either.
    if (ioHandler_) binding_ = ioHandler_->Binding();
    buffer_.clear();
    head_ = 0;
    peerClosed_ = false;
    bulk_ = false;
}

TIdIPVersion TIdTCPConnection::SocketIPVersion() const {
    return ioHandler_ && ioHandler_->Opened() ? ioHandler_->Binding().IPVersion : Id_IPv4;
}

int TIdTCPConnection::Handle() const {
    return ioHandler_ && ioHandler_->Opened() ? ioHandler_->Handle() : -1;
}

void TIdTCPConnection::RequireOpen() const {
    if (!ioHandler_ || !ioHandler_->Opened()) throw EIdNotConnected();
}

void TIdTCPConnection::Consume(size_t count) {
    // `count` must not exceed InputBufferSize(); the storage is reset only once every byte has
    // been taken, otherwise head_ just moves on.
    head_ += count;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
        // Give back what a long line or a burst needed; keep a receive's worth for the next one.
        if (buffer_.capacity() > 2 * kIdTransferSize) buffer_.shrink_to_fit();
    }
}

bool TIdTCPConnection::ReadFromSource(int timeoutMs, bool raiseOnClose) {
    if (peerClosed_) {
        if (raiseOnClose) throw EIdConnClosedGracefully();
        return false;
    }
    RequireOpen();
    // Receive into a scratch buffer and keep only what arrived: an idle connection then holds a
    // few bytes of buffer, not a whole receive's worth. Protocol messages are small, so they go
    // through a small buffer on the stack; once a receive fills it, the peer is sending in bulk
    // and the thread's receive-sized buffer takes over for this connection.
    char small[kSmallReceive];
    for (;;) {
        char* chunk = bulk_ ? ThreadTransferBuffer(0) : small;
        const size_t size = bulk_ ? kIdTransferSize : sizeof small;
        long n = ioHandler_->RecvSome(chunk, size);
        if (n > 0) {
            // A receive that filled its whole chunk switches this connection to the large buffer;
            // only SetIOHandler turns bulk_ off again.
            if (static_cast<size_t>(n) == size) bulk_ = true;
            // Dropping the consumed prefix only once it is at least half the buffer keeps the cost
            // of moving bytes low: with 1000 bytes buffered and head_ 600, 600 are erased and 400
            // move to the front.
            if (head_ > 0 && head_ >= buffer_.size() / 2) {  // keep the buffer from creeping forward
                buffer_.erase(0, head_);
                head_ = 0;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        // errno is saved at once, before any later call can overwrite it.
        int error = errno;
        if (n == 0) {
            peerClosed_ = true;
            if (raiseOnClose) throw EIdConnClosedGracefully();
            return false;
        }
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            int waitMs = timeoutMs;
            // With timeoutMs < 0 and no deadline, waitMs stays -1 and the wait has no limit; an
            // explicit timeout never raises, it only returns false when the wait ends without
            // data.
            const bool deadlineBounds = timeoutMs < 0 && readDeadline_.has_value();
            if (deadlineBounds) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *readDeadline_ - std::chrono::steady_clock::now());
                // The time left is rounded up and clamped to 0..2^30 ms; a deadline already passed
                // gives 0, one more poll without waiting, then EIdReadTimeout.
                waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
            }
            if (WaitForSocket(ioHandler_->Handle(), POLLIN, waitMs)) continue;
            if (deadlineBounds) throw EIdReadTimeout();
            return false;
        }
        throw EIdSocketError(error);
    }
}

void TIdTCPConnection::SetReadTimeout(int timeoutMs) {
    if (timeoutMs <= 0) {
        readDeadline_.reset();
    } else {
        // The deadline is absolute, so all reads after this call share one time budget instead of
        // each getting `timeoutMs`.
        readDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
}

std::string TIdTCPConnection::ReadLn(char terminator) {
    size_t consumed = 0;
    return ReadLnCounted(terminator, consumed);
}

std::string TIdTCPConnection::ReadLnCounted(char terminator, size_t& consumed) {
    size_t scanned = 0;  // bytes already known not to hold the terminator
    for (;;) {
        const size_t available = InputBufferSize();
        // The pointer is taken again on each pass because ReadFromSource may reallocate or compact
        // the buffer; `scanned` stays valid since compaction keeps it relative to the unread
        // start.
        const char* data = BufferData();
        const char* end = data + available;
        const char* found = std::find(data + scanned, end, terminator);
        if (found != end) {
            size_t length = static_cast<size_t>(found - data);
            // `length` counts a CR before the LF but not the terminator itself.
            if (length > MaxLineLength) throw EIdReadLnMaxLineLengthExceeded();
            size_t textLength = length;
            if (terminator == '\n' && textLength > 0 && data[textLength - 1] == '\r') --textLength;
            std::string line = AsciiDecode(std::string_view(data, textLength));
            Consume(length + 1);
            consumed = length + 1;
            return line;
        }
        // Without a terminator the error comes only once more than MaxLineLength bytes are
        // buffered, e.g. 16385 with the default.
        if (available > MaxLineLength) throw EIdReadLnMaxLineLengthExceeded();
        scanned = available;
        ReadFromSource(-1, true);
    }
}

void TIdTCPConnection::Capture(std::vector<std::string>& lines) {
    for (;;) {
        std::string line = ReadLn();
        if (line.empty()) return;
        lines.push_back(std::move(line));
    }
}

void TIdTCPConnection::Capture(std::vector<std::string>& lines, const TIdCaptureLimits& limits) {
    size_t lineCount = 0;
    size_t byteCount = 0;
    for (;;) {
        // A line may only be as long as the block has room left (plus the CR of the empty line),
        // so one endless line stops at the block's limit, not only at the line length limit.
        const size_t savedMax = MaxLineLength;
        // byteCount never exceeds MaxBytes here (the check below would have thrown), so the
        // subtraction cannot wrap. With MaxBytes 100 and byteCount 98, room is 3: the empty line
        // "\r\n" still fits, while "ab\r\n" is read but makes byteCount 102 and raises.
        const size_t room = limits.MaxBytes > 0 ? limits.MaxBytes - byteCount + 1 : savedMax;
        const bool cappedByBlock = room < savedMax;
        if (cappedByBlock) MaxLineLength = room;
        size_t consumed = 0;
        std::string line;
        try {
            line = ReadLnCounted('\n', consumed);
        } catch (const EIdReadLnMaxLineLengthExceeded&) {
            MaxLineLength = savedMax;
            if (cappedByBlock) throw EIdHeaderBlockTooLarge();
            throw;
        } catch (...) {
            MaxLineLength = savedMax;
            throw;
        }
        MaxLineLength = savedMax;
        // The bytes of the closing empty line are not added to byteCount.
        if (line.empty()) return;
        byteCount += consumed;
        ++lineCount;
        if ((limits.MaxLines > 0 && lineCount > limits.MaxLines) ||
            (limits.MaxBytes > 0 && byteCount > limits.MaxBytes))
            throw EIdHeaderBlockTooLarge();
        lines.push_back(std::move(line));
    }
}

uint8_t TIdTCPConnection::ReadByte() {
    while (InputBufferIsEmpty()) ReadFromSource(-1, true);
    auto value = static_cast<uint8_t>(BufferData()[0]);
    Consume(1);
    return value;
}

TIdBytes TIdTCPConnection::ReadBytes(size_t count) {
    while (InputBufferSize() < count) ReadFromSource(-1, true);
    TIdBytes bytes(BufferData(), BufferData() + count);
    Consume(count);
    return bytes;
}

std::string TIdTCPConnection::ReadString(size_t count) {
    while (InputBufferSize() < count) ReadFromSource(-1, true);
    // The returned text can be longer than `count` bytes, since each byte above 0x7F becomes
    // three.
    std::string text = AsciiDecode(std::string_view(BufferData(), count));
    Consume(count);
    return text;
}

void TIdTCPConnection::ReadStream(TIdStream& stream, int64_t size, bool untilClose) {
    auto drain = [&](size_t limit) {
        size_t n = std::min(limit, InputBufferSize());
        if (n == 0) return n;
        stream.Write(BufferData(), n);
        Consume(n);
        return n;
    };
    // Between two plain sockets the bytes after those already buffered move inside the kernel.
    TIdTCPConnection* target = stream.PassThroughTarget();
    const bool splice = target != nullptr && ioHandler_ && ioHandler_->Opened() && !peerClosed_ &&
                        ioHandler_->PassesRawBytes() && target->IOHandler() != nullptr &&
                        target->IOHandler()->PassesRawBytes();
    if (untilClose || size < 0) {
        if (splice) {
            // The buffered bytes are written first so that the stream keeps its order before the
            // kernel moves the rest.
            while (drain(kIdTransferSize) > 0) {
            }
            // When SpliceBytes returns true the peer is marked closed and the read ends; otherwise
            // the loop below carries on through the buffer.
            if (SpliceBytes(*this, *target, -1)) {
                peerClosed_ = true;
                return;
            }
        }
        for (;;) {
            drain(kIdTransferSize);
            try {
                // A false result means the peer closed; with a read deadline set, EIdReadTimeout
                // can still escape.
                if (!ReadFromSource(-1, false)) return;
            } catch (const EIdSocketError& e) {
                if (e.LastError() == ECONNRESET) return;  // a reset ends the body like a close
                throw;
            }
        }
    }
    // `size` is not negative here, as that case returned above; a size of 0 returns after an empty
    // drain.
    auto remaining = static_cast<uint64_t>(size);
    for (;;) {
        remaining -= drain(static_cast<size_t>(std::min<uint64_t>(remaining, kIdTransferSize)));
        if (remaining == 0) return;
        if (splice && InputBufferIsEmpty()) {
            // Here a false result ends the read, and a true one is treated as the peer closing
            // before `remaining` bytes arrived.
            if (!SpliceBytes(*this, *target, static_cast<int64_t>(remaining))) return;
            peerClosed_ = true;
            throw EIdConnClosedGracefully();
        }
        ReadFromSource(-1, true);
    }
}

void TIdTCPConnection::WriteRaw(const char* data, size_t size) {
    RequireOpen();
    while (size > 0) {
        // At most kIdTransferSize bytes go into one send.
        long n = ioHandler_->SendSome(data, std::min(size, kIdTransferSize));
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        int error = errno;
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            // The wait for writability has no limit; the read deadline does not apply to writes.
            WaitForSocket(ioHandler_->Handle(), POLLOUT, -1);
            continue;
        }
        // A send returning 0 is reported as EPIPE.
        throw EIdSocketError(n < 0 ? error : EPIPE);
    }
}

void TIdTCPConnection::Write(std::string_view text) {
    std::string bytes = AsciiEncode(text);
    WriteRaw(bytes.data(), bytes.size());
}

void TIdTCPConnection::WriteLn(std::string_view text) {
    std::string bytes = AsciiEncode(text);
    bytes.append("\r\n");
    WriteRaw(bytes.data(), bytes.size());
}

void TIdTCPConnection::Write(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& line : lines) {
        bytes.append(AsciiEncode(line));
        bytes.append("\r\n");
    }
    WriteRaw(bytes.data(), bytes.size());
}

void TIdTCPConnection::WriteRFCStrings(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& line : lines) {
        // Dot-stuffing: ".end" goes out as "..end", so only the final ".\r\n" line ends the list.
        if (!line.empty() && line[0] == '.') bytes.push_back('.');
        bytes.append(AsciiEncode(line));
        bytes.append("\r\n");
    }
    bytes.append(".\r\n");
    WriteRaw(bytes.data(), bytes.size());
}

void TIdTCPConnection::Write(const TIdBytes& bytes) {
    WriteRaw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void TIdTCPConnection::Write(const TIdMemoryStream& stream) {
    WriteRaw(stream.Data().data(), stream.Size());
}

bool TIdTCPConnection::Connected() {
    if (ioHandler_ && ioHandler_->Opened() && !peerClosed_) {
        try {
            // A timeout of 0 receives only what has already arrived, and the read deadline is not
            // consulted.
            ReadFromSource(0, false);
        } catch (const EIdSocketError&) {
            peerClosed_ = true;  // a reset counts as the end of the connection
        }
    }
    bool open = ioHandler_ && ioHandler_->Opened() && !peerClosed_;
    // Unread input keeps the connection reported as connected after a peer close.
    return open || !InputBufferIsEmpty();
}

void TIdTCPConnection::Disconnect() {
    // binding_ and peerClosed_ are kept; only the socket and the unread input go.
    if (ioHandler_) ioHandler_->Close();
    buffer_.clear();
    head_ = 0;
}

void TIdTCPConnection::ShutdownSend() {
    if (ioHandler_) ioHandler_->ShutdownSend();
}

bool TIdTCPConnection::CheckForDataOnSource(int timeoutMs) {
    if (!ioHandler_ || !ioHandler_->Opened() || peerClosed_) return false;
    // A negative `timeoutMs` is bounded by the read deadline like any blocking read, so it can
    // raise EIdReadTimeout.
    return ReadFromSource(timeoutMs, false);
}

void TIdTCPConnection::ExtractInputTo(TIdTCPConnection& destination) {
    if (InputBufferIsEmpty()) return;
    // If the write throws, the buffer is left as it was.
    destination.WriteRaw(BufferData(), InputBufferSize());
    buffer_.clear();
    head_ = 0;
}

std::string TIdTCPConnection::ExtractInput(size_t count) {
    // `count` is clamped to what is buffered, so an empty buffer yields an empty string.
    count = std::min(count, InputBufferSize());
    std::string bytes(BufferData(), count);
    Consume(count);
    return bytes;
}
