#pragma once
// Failures of the HTTP proxy engine.

#include "runtime/Exceptions.h"

// A proxy request whose URL names a scheme other than http or https, or none.
class EIdHTTPUnknownProtocol : public EIdException {
  public:
    EIdHTTPUnknownProtocol() : EIdException("Unknown Protocol") {}
};

// A command line without the parameter its action needs ("GET" alone).
class EIdListIndexOutOfBounds : public EIdException {
  public:
    EIdListIndexOutOfBounds() : EIdException("List index out of bounds (0)") {}
};

// A numeric reply code that is neither empty nor a whole number from 100 to 999.
class EIdInvalidReplyCode : public EIdException {
  public:
    EIdInvalidReplyCode() : EIdException("Invalid reply code.") {}
};

// Logins are required and the request carried no valid "Proxy-Authorization: Basic" credentials.
class EIdHTTPProxyAuthenticationRequired : public EIdException {
  public:
    EIdHTTPProxyAuthenticationRequired() : EIdException("Proxy Authentication Required") {}
};
