#pragma once
// Failures of the SOCKS service. Each ends the handling of one client; the reply that is due has
// already been written when one of them is raised.

#include <string>

#include "runtime/Exceptions.h"

class EIdSocksSvrException : public EIdException {
  public:
    explicit EIdSocksSvrException(const std::string& message) : EIdException(message) {}
};

// The first byte is not a version this server serves (or the version is switched off).
class EIdSocksSvrWrongSocksVer : public EIdSocksSvrException {
  public:
    EIdSocksSvrWrongSocksVer() : EIdSocksSvrException("Wrong SOCKS-version") {}
};

// A command other than CONNECT and BIND.
class EIdSocksSvrWrongSocksCmd : public EIdSocksSvrException {
  public:
    EIdSocksSvrWrongSocksCmd() : EIdSocksSvrException("Wrong SOCKS-Command") {}
};

// The authentication hook refused the client.
class EIdSocksSvrInvalidLogin : public EIdSocksSvrException {
  public:
    EIdSocksSvrInvalidLogin() : EIdSocksSvrException("Invalid Login") {}
};

// A login is required and the client did not offer the username/password method.
class EIdSocksSvrNotSupported : public EIdSocksSvrException {
  public:
    EIdSocksSvrNotSupported() : EIdSocksSvrException("Not supported") {}
};

// A SOCKS5 address type other than IPv4, host name and IPv6.
class EIdSocksSvrSocks5WrongATYP : public EIdSocksSvrException {
  public:
    EIdSocksSvrSocks5WrongATYP() : EIdSocksSvrException("Wrong SOCKS5-ATYP") {}
};

// OnBeforeSocksConnect or OnBeforeSocksBind refused the request.
class EIdSocksSvrAccessDenied : public EIdSocksSvrException {
  public:
    EIdSocksSvrAccessDenied() : EIdSocksSvrException("Access Denied") {}
};

// The connection that reached a BIND listener is not the peer the client asked for.
class EIdSocksSvrPeerMismatch : public EIdSocksSvrException {
  public:
    EIdSocksSvrPeerMismatch() : EIdSocksSvrException("Peer IP mismatch") {}
};
