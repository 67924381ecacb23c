#pragma once
// The SOCKS service: SOCKS4, SOCKS4a and SOCKS5 (with the optional username/password login), the
// CONNECT and BIND commands, and the relay between the client and the far side.
//
// One client connection carries exactly one request: version byte, request (and for SOCKS5 the
// negotiation), one command, then the relay until both sides are done.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/TCPServer.h"
#include "socks/SocksContext.h"
#include "socks/SocksExceptions.h"
#include "socks/SocksProtocol.h"

// Decides whether a client may go on; AAuthenticated starts as true.
using TIdOnAuthenticate = std::function<void(TIdSocksServerContext& AContext, bool& AAuthenticated)>;
// Vets or rewrites a CONNECT or BIND destination; VAllowed starts as true.
using TIdOnBeforeEvent =
    std::function<void(TIdSocksServerContext& AContext, std::string& VHost, uint16_t& VPort, bool& VAllowed)>;
// Vets the peer that reached a BIND listener; VAllowed starts as the server's own address check.
using TIdOnVerifyEvent = std::function<void(TIdSocksServerContext& AContext, const std::string& AHost,
                                            const std::string& APeer, bool& VAllowed)>;

class TIdCustomSocksServer : public TIdCustomTCPServer {
  public:
    static constexpr uint16_t kDefaultSocksPort = 1080;
    static constexpr int kDefaultConnectTimeout = 120000;
    static constexpr int kDefaultBindTimeout = 120000;

    TIdCustomSocksServer();
    // Stops the server before the members its connection threads use go away. A subclass that
    // overrides the commands must stop it in its own destructor too.

    // Read by every connection thread when it looks at a client's first byte; may be changed from
    // any thread at any time.
    std::atomic<bool> AllowSocks4{true};
    std::atomic<bool> AllowSocks5{true};
    // SOCKS5 clients must log in with username and password, and SOCKS4 clients, which cannot,
    // are refused (reply 91). Read once per client.
    std::atomic<bool> NeedsAuthentication{false};
    // Limits, in ms, of the outbound connect and of the BIND wait for the peer.
    std::atomic<int> ConnectTimeout{kDefaultConnectTimeout};
    std::atomic<int> BindTimeout{kDefaultBindTimeout};
    // Time a client has from its connection to the end of its request (negotiation and login
    // included), in ms (0: no limit); past it the client is closed without a reply. The command and
    // the relay are not timed by it.
    static constexpr int kDefaultHandshakeTimeout = 60000;
    std::atomic<int> HandshakeTimeout{kDefaultHandshakeTimeout};

    // Events run on the client's thread, so on several threads at once. Assign them while the
    // server is stopped.
    TIdOnAuthenticate OnAuthenticate;
    TIdOnBeforeEvent OnBeforeSocksConnect;
    TIdOnBeforeEvent OnBeforeSocksBind;
    TIdOnVerifyEvent OnVerifyBoundPeer;

    // The client's whole handling: version byte, request, command. Raises on every failure after the
    // reply that is due; returns true once the command has closed both connections.
    bool ServeSocksClient(TIdSocksServerContext& context);

    virtual void RunConnectCommand(TIdSocksServerContext& context, std::string host, uint16_t port) = 0;
    virtual void RunBindCommand(TIdSocksServerContext& context, std::string host, uint16_t port) = 0;
    // Without OnAuthenticate every client is refused.
    virtual bool AuthenticateClient(TIdSocksServerContext& context);
    virtual bool AllowConnect(TIdSocksServerContext& context, std::string& host, uint16_t& port);
    virtual bool AllowBind(TIdSocksServerContext& context, std::string& host, uint16_t& port);
    // Whether the connection from `peer` that reached a BIND listener is the one the client asked
    // for: its address equals the requested destination, or is one the requested name resolves to;
    // a wildcard destination (0.0.0.0, ::) takes anyone. OnVerifyBoundPeer may overrule.
    virtual bool AcceptBoundPeer(TIdSocksServerContext& context, const std::string& host,
                                 const std::string& peer);
    // Read the rest of the request after the version byte; they set the context's IPVersion,
    // Username and Password.
    virtual TIdSocksRequest ReadSocks4Request(TIdSocksServerContext& context);
    virtual TIdSocksRequest ReadSocks5Request(TIdSocksServerContext& context);

  protected:
    std::unique_ptr<TIdContext> CreateContext(std::unique_ptr<TIdTCPConnection> connection) override;
    bool DoExecute(TIdContext& context) override;

    // For readers of subclasses: the context's fields are read-only to everyone else.
    static void SetIPVersion(TIdSocksServerContext& context, TIdIPVersion version) {
        context.ipVersion_ = version;
    }
    static void SetLogin(TIdSocksServerContext& context, std::string username, std::string password) {
        context.username_ = std::move(username);
        context.password_ = std::move(password);
    }
    static void SetSocksVersion(TIdSocksServerContext& context, uint8_t version) {
        context.socksVersion_ = version;
    }
};

// Whether `peer` (an address text) is `host` (an address text or a host name) as a BIND request
// names it: equal addresses, or any address of the name; a wildcard host matches every peer.
bool BoundPeerMatches(const std::string& host, const std::string& peer);

class TIdSocksServer : public TIdCustomSocksServer {
  public:
    TIdSocksServer() = default;

    // Connects to the destination (within ConnectTimeout), replies with the outbound socket's local
    // address and relays.
    void RunConnectCommand(TIdSocksServerContext& context, std::string host, uint16_t port) override;
    // Listens on every local address, replies with the listening port, waits for one peer (within
    // BindTimeout), vets it, replies with its address and relays.
    void RunBindCommand(TIdSocksServerContext& context, std::string host, uint16_t port) override;

    // Both directions until both have ended (a half-close is passed on) or either side fails.
    static void RelayStreams(TIdTCPConnection& client, TIdTCPConnection& far);
};
