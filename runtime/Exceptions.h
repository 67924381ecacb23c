#pragma once
// Failures of the network runtime. Every failure is one class with one fixed message.

#include <stdexcept>
#include <string>

class EIdException : public std::runtime_error {
  public:
    explicit EIdException(const std::string& message) : std::runtime_error(message) {}
};

// A line (or NUL-terminated text) longer than the connection's MaxLineLength.
class EIdReadLnMaxLineLengthExceeded : public EIdException {
  public:
    EIdReadLnMaxLineLengthExceeded() : EIdException("Max line length exceeded.") {}
};

// A read that did not complete before the connection's read deadline.
class EIdReadTimeout : public EIdException {
  public:
    EIdReadTimeout() : EIdException("Read timed out.") {}
};

// A header block with more lines or bytes than the reader accepts.
class EIdHeaderBlockTooLarge : public EIdException {
  public:
    EIdHeaderBlockTooLarge() : EIdException("Header block too large.") {}
};

// The peer closed before the read could be satisfied.
class EIdConnClosedGracefully : public EIdException {
  public:
    EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

// A read or write on a connection that we closed ourselves, or that the server is stopping.
class EIdNotConnected : public EIdException {
  public:
    EIdNotConnected() : EIdException("Not Connected") {}
};

class EIdCouldNotBindSocket : public EIdException {
  public:
    EIdCouldNotBindSocket() : EIdException("Could not bind socket. Address and port are already in use.") {}
};

class EIdHostRequired : public EIdException {
  public:
    EIdHostRequired() : EIdException("A Host is required") {}
};

class EIdPortRequired : public EIdException {
  public:
    EIdPortRequired() : EIdException("A Port is required") {}
};

class EIdConnectTimeout : public EIdException {
  public:
    EIdConnectTimeout() : EIdException("Connect timed out.") {}
};

class EIdAcceptTimeout : public EIdException {
  public:
    EIdAcceptTimeout() : EIdException("Accept timed out.") {}
};

// An operating-system socket failure; the message carries the error number and its text.
class EIdSocketError : public EIdException {
  public:
    explicit EIdSocketError(int error);
    int LastError() const { return lastError_; }

  private:
    int lastError_;
};

// A host name that does not resolve in the wanted address family.
class EIdResolveError : public EIdException {
  public:
    explicit EIdResolveError(const std::string& host, const std::string& reason)
        : EIdException("Could not resolve host \"" + host + "\": " + reason) {}
};
