#pragma once
// Host name look-ups for outbound connections.
//
// getaddrinfo cannot be interrupted, so a look-up runs on a small pool of resolver threads while
// the connection thread waits for the answer together with its abort signal (see TIdAbortScope).
// A stopping service therefore never waits for a slow resolver: the waiter gives up at once, and the
// look-up it leaves behind finishes on the pool, where its answer is freed.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Socket.h"

// One socket address (IPv4 or IPv6, with its port).
struct TIdAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
    TIdIPVersion IPVersion() const { return Storage.ss_family == AF_INET6 ? Id_IPv6 : Id_IPv4; }
    std::string IP() const;
    uint16_t Port() const;

    // The address when `host` is a numeric IPv4 or IPv6 address (an IPv6 one may carry a zone,
    // "fe80::1%eth0"); nothing for a name.
    static std::optional<TIdAddress> FromLiteral(const std::string& host, uint16_t port);
    static TIdAddress FromSockAddr(const sockaddr* address, socklen_t length);
};
using TIdAddressList = std::vector<TIdAddress>;

// A look-up that did not answer within the time it was given.
class EIdResolveTimeout : public EIdException {
  public:
    explicit EIdResolveTimeout(const std::string& host)
        : EIdException("Looking up host \"" + host + "\" timed out.") {}
};

// Turns a host name into addresses, blocking the calling (pool) thread.
class IIdHostResolver {
  public:
    virtual ~IIdHostResolver() = default;
    // Every address of `host` for a stream connection to `port`, in the order to try them (never
    // empty). Raises EIdResolveError when the name has none.
    virtual TIdAddressList Resolve(const std::string& host, uint16_t port) = 0;
};

// The system's resolver: getaddrinfo in both families, in its order (RFC 6724 destination
// address selection).
class TIdSystemResolver : public IIdHostResolver {
  public:
    TIdAddressList Resolve(const std::string& host, uint16_t port) override;
};

// The resolver every look-up uses from now on; null puts the system's back. Look-ups already under
// way finish with the one they started with.
void SetHostResolver(std::shared_ptr<IIdHostResolver> resolver);
std::shared_ptr<IIdHostResolver> CurrentHostResolver();

// The addresses of `host` for `port`. A literal address is returned at once in its own family; a
// name is looked up on the resolver pool, waiting at most `timeoutMs` (< 0: no limit). Raises
// EIdResolveError, EIdResolveTimeout, or EIdNotConnected when the service running this thread stops
// (the look-up is then abandoned to the pool).
TIdAddressList ResolveHost(const std::string& host, uint16_t port, int timeoutMs = -1);
