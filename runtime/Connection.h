#pragma once
// A TCP connection: its per-connection IO handler (the socket) and the input buffer, with the
// line, byte and stream operations the protocols are written in.
//
// Text is std::string holding UTF-8. On the wire text is 7-bit ASCII: a received byte 0x80..0xFF
// reads as U+FFFD, and every character above 0x7F is written as one "?" per UTF-16 code unit.
// Raw bytes (TIdBytes, streams, relays) pass unchanged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Socket.h"

// ASCII codec of the wire.
std::string AsciiDecode(std::string_view bytes);  // bytes -> UTF-8 text
std::string AsciiEncode(std::string_view text);   // UTF-8 text -> bytes

// The per-connection IO handler: owns the socket and moves bytes. Subclasses (the TLS handler's
// pass-through handler) may wrap the transfers; the plain one talks to the socket directly.
class TIdIOHandlerSocket {
  public:
    TIdIOHandlerSocket(Socket socket, TIdSocketHandle binding)
        : socket_(std::move(socket)), binding_(std::move(binding)) {}
    virtual ~TIdIOHandlerSocket() = default;

    // One non-blocking receive / send; the results and errno are those of recv / send.
    virtual long RecvSome(char* buffer, size_t size);
    virtual long SendSome(const char* buffer, size_t size);
    // True when the bytes on the socket are the connection's bytes unchanged, so a relay may move
    // them inside the kernel (splice) instead of through RecvSome / SendSome. A handler that
    // transforms the stream (TLS once it is switched on) answers false.
    virtual bool PassesRawBytes() const { return true; }

    int Handle() const { return socket_.Get(); }
    bool Opened() const { return socket_.Valid(); }
    const TIdSocketHandle& Binding() const { return binding_; }
    TIdSocketHandle& Binding() { return binding_; }
    void ShutdownSend();
    void Close();  // shuts both directions down, then closes

  private:
    Socket socket_;
    TIdSocketHandle binding_;
    bool sendShut_ = false;
};

// A receive-sized buffer that belongs to the calling thread, so that no connection keeps one while
// idle and no thread keeps one on its stack. `index` 0 serves reads into an input buffer, 1 and 2
// the two directions of a relay.
char* ThreadTransferBuffer(int index);

class TIdTCPConnection;

// A sink for stream reads and a source for stream writes.
class TIdStream {
  public:
    virtual ~TIdStream() = default;
    virtual void Write(const char* data, size_t size) = 0;
    // The connection everything written goes to unchanged, if that is all this stream does: a
    // read into it may then move the bytes inside the kernel.
    virtual TIdTCPConnection* PassThroughTarget() { return nullptr; }
};

// A stream held in memory.
class TIdMemoryStream : public TIdStream {
  public:
    void Write(const char* data, size_t size) override { data_.append(data, size); }
    const std::string& Data() const { return data_; }
    std::string& Data() { return data_; }
    size_t Size() const { return data_.size(); }
    void Clear() { data_.clear(); }

  private:
    std::string data_;
};

// A stream that sends everything written to it on a connection at once.
class TIdConnectionStream : public TIdStream {
  public:
    explicit TIdConnectionStream(TIdTCPConnection& target) : target_(target) {}
    void Write(const char* data, size_t size) override;
    TIdTCPConnection* PassThroughTarget() override { return &target_; }

  private:
    TIdTCPConnection& target_;
};

// Bounds of one captured header block: a peer that sends header lines without end is cut off here
// instead of growing the list. Bytes count as received, line ends included.
struct TIdCaptureLimits {
    size_t MaxLines = 0;  // 0: no limit
    size_t MaxBytes = 0;  // 0: no limit
};

class TIdTCPConnection {
  public:
    static constexpr size_t kDefaultMaxLineLength = 16384;

    TIdTCPConnection() = default;
    explicit TIdTCPConnection(std::unique_ptr<TIdIOHandlerSocket> handler) {
        SetIOHandler(std::move(handler));
    }
    virtual ~TIdTCPConnection();
    TIdTCPConnection(const TIdTCPConnection&) = delete;
    TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

    size_t MaxLineLength = kDefaultMaxLineLength;

    TIdIOHandlerSocket* IOHandler() const { return ioHandler_.get(); }
    void SetIOHandler(std::unique_ptr<TIdIOHandlerSocket> handler);
    // Addresses of the socket; kept after Disconnect.
    const TIdSocketHandle& Binding() const { return binding_; }
    // The address family of the connection's own socket (IPv4 when it has none).
    TIdIPVersion SocketIPVersion() const;
    int Handle() const;  // -1 when closed

    // --- reading (all waits have no time limit) ---
    // One line up to `terminator`. With LF, one CR directly before it is dropped. At most
    // MaxLineLength bytes may precede the terminator (a dropped CR counted), else
    // EIdReadLnMaxLineLengthExceeded; a peer close first raises EIdConnClosedGracefully.
    std::string ReadLn(char terminator = '\n');
    // ReadLn until an empty line (consumed, not stored); every other line appended as read.
    void Capture(std::vector<std::string>& lines);
    // The same within `limits`: a block with more lines, or more bytes before its empty line,
    // raises EIdHeaderBlockTooLarge as soon as the limit is passed (nothing more is read).
    void Capture(std::vector<std::string>& lines, const TIdCaptureLimits& limits);
    uint8_t ReadByte();
    TIdBytes ReadBytes(size_t count);
    std::string ReadString(size_t count);  // `count` bytes decoded as ASCII
    // `size` >= 0: exactly that many bytes (EIdConnClosedGracefully when the peer closes first).
    // untilClose: everything until the peer closes or resets, keeping every byte.
    // Moves at most 32768 bytes at a time; buffered bytes go first.
    void ReadStream(TIdStream& stream, int64_t size, bool untilClose);

    // A time by which every read that would otherwise wait without limit must be done; past it they
    // raise EIdReadTimeout. Polls with their own limit (CheckForDataOnSource, Connected) are not
    // affected. Used for the phases in which a silent peer must not hold its thread for ever.
    void SetReadDeadline(std::chrono::steady_clock::time_point deadline) { readDeadline_ = deadline; }
    // The same, `timeoutMs` from now; 0 or less clears the deadline.
    void SetReadTimeout(int timeoutMs);
    void ClearReadDeadline() { readDeadline_.reset(); }

    // --- writing (each call sends everything before it returns) ---
    void Write(std::string_view text);                            // encoded, no line end
    void WriteLn(std::string_view text = {});                     // encoded, then CR LF
    void Write(const std::vector<std::string>& lines);            // every line + CR LF, in one send
    void WriteRFCStrings(const std::vector<std::string>& lines);  // dot-stuffed, then "."
    void Write(const TIdBytes& bytes);
    void Write(const TIdMemoryStream& stream);  // the whole stream from its start
    void WriteRaw(const char* data, size_t size);

    // --- state and buffer ---
    // True while open and not closed by the peer, or while received bytes remain unread. Takes in,
    // without waiting, whatever has arrived.
    bool Connected();
    // Closes the connection if it is open (send side shut down, then closed) and drops unread input.
    void Disconnect();
    // Our addition for half-close relays: no more bytes will be sent on this connection.
    void ShutdownSend();
    // Waits up to `timeoutMs` (0: not at all, < 0: no limit) for the socket to be readable, then
    // takes one receive (at most 32768 bytes) into the input buffer. A peer close is noted, not
    // raised. Returns true when bytes were added.
    bool CheckForDataOnSource(int timeoutMs);
    bool InputBufferIsEmpty() const { return InputBufferSize() == 0; }
    size_t InputBufferSize() const { return buffer_.size() - head_; }
    // Moves every buffered byte onto `destination` (raw) and empties the buffer.
    void ExtractInputTo(TIdTCPConnection& destination);
    // Takes up to `count` buffered bytes without reading from the socket.
    std::string ExtractInput(size_t count);
    bool ClosedGracefully() const { return peerClosed_; }

  protected:
    // The binding of a connection made by a subclass (client connect, accept).
    void SetBinding(const TIdSocketHandle& binding) { binding_ = binding; }

  private:
    // One receive into the buffer, waiting up to `timeoutMs` (< 0: until the read deadline, if
    // any, else without limit). False when the peer has closed or the time is up.
    bool ReadFromSource(int timeoutMs, bool raiseOnClose);
    // ReadLn that also tells how many bytes it took from the buffer, the terminator included.
    std::string ReadLnCounted(char terminator, size_t& consumed);
    void RequireOpen() const;
    const char* BufferData() const { return buffer_.data() + head_; }
    void Consume(size_t count);

    std::unique_ptr<TIdIOHandlerSocket> ioHandler_;
    TIdSocketHandle binding_;
    std::string buffer_;
    size_t head_ = 0;
    bool peerClosed_ = false;
    bool bulk_ = false;  // receives fill the small buffer: use the thread's large one
    static constexpr size_t kSmallReceive = 1024;
    std::optional<std::chrono::steady_clock::time_point> readDeadline_;
};
