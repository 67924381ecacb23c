#include "socks/SocksServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/AddressRules.h"
#include "runtime/Relay.h"
#include "runtime/Resolver.h"
#include "runtime/TCPClient.h"

namespace {

// Best effort: the reply that is due before a failure ends the handling. When the client is
// already gone it cannot be told, and the failure that brought us here is the one worth raising.
template <typename Send>
void TellAndClose(TIdSocksServerContext& context, Send send) {
    try {
        send();
    } catch (const EIdException&) {
    }
    context.Connection().Disconnect();
}

// Reply of a command in the client's protocol version.
void SendCommandReply(TIdSocksServerContext& context, uint8_t socks4Code, uint8_t socks5Code,
                      const std::string& host = {}, uint16_t port = 0) {
    if (context.SocksVersion() == kSocks4Version)
        SendSocks4Reply(context, socks4Code, host, port);
    else
        SendSocks5Reply(context, socks5Code, host, port);
}

void RefuseCommand(TIdSocksServerContext& context, uint8_t socks4Code, uint8_t socks5Code) {
    TellAndClose(context, [&] { SendCommandReply(context, socks4Code, socks5Code); });
}

uint16_t PortAt(const TIdBytes& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// Addresses compared as IPv6: an IPv4 address becomes its IPv4-mapped form.
using Address16 = std::array<uint8_t, 16>;

bool ParseAddress(const std::string& text, Address16& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.fill(0);
        address[10] = address[11] = 0xFF;
        std::memcpy(address.data() + 12, &v4, 4);
        return true;
    }
    return inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

Address16 FromSockAddr(const sockaddr* address) {
    Address16 result{};
    if (address->sa_family == AF_INET) {
        result[10] = result[11] = 0xFF;
        std::memcpy(result.data() + 12, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        std::memcpy(result.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    }
    return result;
}

bool IsWildcard(const std::string& host) {
    Address16 address{};
    if (!ParseAddress(host, address)) return false;
    static constexpr Address16 kAny4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    static constexpr Address16 kAny6{};
    return address == kAny4 || address == kAny6;
}

}  // namespace

bool BoundPeerMatches(const std::string& host, const std::string& peer) {
    if (IsWildcard(host)) return true;
    Address16 peerAddress{};
    if (!ParseAddress(peer, peerAddress)) return false;
    Address16 hostAddress{};
    if (ParseAddress(host, hostAddress)) return hostAddress == peerAddress;
    if (host.empty()) return false;

    // The look-up runs on the resolver pool, so a stopping service does not wait for it.
    TIdAddressList addresses;
    try {
        addresses = ResolveHost(host, 0);
    } catch (const EIdResolveError&) {
        return false;
    }
    for (const TIdAddress& address : addresses) {
        if (FromSockAddr(address.Get()) == peerAddress) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// TIdCustomSocksServer

TIdCustomSocksServer::TIdCustomSocksServer() {
    DefaultPort = kDefaultSocksPort;
}

std::unique_ptr<TIdContext> TIdCustomSocksServer::CreateContext(
    std::unique_ptr<TIdTCPConnection> connection) {
    return std::make_unique<TIdSocksServerContext>(std::move(connection));
}

bool TIdCustomSocksServer::DoExecute(TIdContext& context) {
    return ServeSocksClient(dynamic_cast<TIdSocksServerContext&>(context));
}

bool TIdCustomSocksServer::ServeSocksClient(TIdSocksServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    connection.SetReadTimeout(HandshakeTimeout);
    const uint8_t version = connection.ReadByte();
    SetSocksVersion(context, version);

    // A version that is off gets no reply at all: the client only sees the connection close.
    TIdSocksRequest request;
    if (version == kSocks4Version && AllowSocks4)
        request = ReadSocks4Request(context);
    else if (version == kSocks5Version && AllowSocks5)
        request = ReadSocks5Request(context);
    else
        throw EIdSocksSvrWrongSocksVer();
    connection.ClearReadDeadline();  // the relay of a granted request may last as long as it likes

    switch (request.Command) {
        case kSocksCmdConnect:
            RunConnectCommand(context, std::move(request.Host), request.Port);
            break;
        case kSocksCmdBind:
            RunBindCommand(context, std::move(request.Host), request.Port);
            break;
        default:  // UDP ASSOCIATE and anything else
            TellAndClose(context, [&] {
                if (version == kSocks4Version)
                    SendSocks4Reply(context, kSocks4Refused);
                else
                    SendSocks5Reply(context, kSocks5CommandNotSupported);
            });
            throw EIdSocksSvrWrongSocksCmd();
    }
    // The command closed the client: the handling ends here, without another turn that would only
    // find the connection closed. A connection never carries a second request.
    return false;
}

TIdSocksRequest TIdCustomSocksServer::ReadSocks4Request(TIdSocksServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    const TIdBytes head = connection.ReadBytes(7);  // CD, DSTPORT, DSTIP
    TIdSocksRequest request;
    request.Command = head[0];
    request.Port = PortAt(head, 1);
    const std::span<const uint8_t, 4> address(head.data() + 3, 4);
    request.Host = Socks4AddressText(address);

    std::string userId = connection.ReadLn('\0');
    SetLogin(context, std::move(userId), {});

    // SOCKS4a: DSTIP 0.0.0.x (x not 0) says a host name follows the user id. 0.0.0.0 is an
    // ordinary (if useless) SOCKS4 destination.
    const bool socks4a = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] != 0;
    if (socks4a) {
        request.Host = connection.ReadLn('\0');
        SetIPVersion(context, connection.SocketIPVersion());
    } else {
        SetIPVersion(context, Id_IPv4);
    }

    // SOCKS4 cannot carry a password: where logins are required it is refused like a request
    // the rules forbid.
    if (NeedsAuthentication) {
        TellAndClose(context, [&] { SendSocks4Reply(context, kSocks4Rejected); });
        throw EIdSocksSvrInvalidLogin();
    }
    // Otherwise every SOCKS4 request passes through the hook, its user id as the username.
    if (!AuthenticateClient(context)) {
        TellAndClose(context, [&] { SendSocks4Reply(context, kSocks4Refused); });
        throw EIdSocksSvrInvalidLogin();
    }
    return request;
}

TIdSocksRequest TIdCustomSocksServer::ReadSocks5Request(TIdSocksServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    const uint8_t methodCount = connection.ReadByte();
    const TIdBytes methods = connection.ReadBytes(methodCount);

    if (!NeedsAuthentication) {
        // No login wanted: "no authentication" is chosen whatever the client offered.
        SetLogin(context, {}, {});
        SendMethodChoice(context, kSocks5MethodNone);
    } else {
        if (std::find(methods.begin(), methods.end(), kSocks5MethodUsernamePassword) == methods.end()) {
            TellAndClose(context, [&] { SendMethodChoice(context, kSocks5MethodNoneAcceptable); });
            throw EIdSocksSvrNotSupported();
        }
        SendMethodChoice(context, kSocks5MethodUsernamePassword);
        connection.ReadByte();  // sub-negotiation version, not examined
        std::string username = connection.ReadString(connection.ReadByte());
        std::string password = connection.ReadString(connection.ReadByte());
        SetLogin(context, std::move(username), std::move(password));
        if (!AuthenticateClient(context)) {
            TellAndClose(context, [&] { SendLoginStatus(context, kSocks5LoginRefused); });
            throw EIdSocksSvrInvalidLogin();
        }
        SendLoginStatus(context, kSocks5LoginAccepted);
    }

    connection.ReadByte();  // VER, not examined
    TIdSocksRequest request;
    request.Command = connection.ReadByte();
    connection.ReadByte();  // RSV, not examined
    const uint8_t addressType = connection.ReadByte();

    switch (addressType) {
        case kSocks5AtypIPv4: {
            const TIdBytes rest = connection.ReadBytes(6);
            request.Host = Socks4AddressText(std::span<const uint8_t, 4>(rest.data(), 4));
            request.Port = PortAt(rest, 4);
            SetIPVersion(context, Id_IPv4);
            break;
        }
        case kSocks5AtypDomainName: {
            const uint8_t length = connection.ReadByte();
            const TIdBytes rest = connection.ReadBytes(size_t{length} + 2);
            request.Host = AsciiDecode(std::string_view(reinterpret_cast<const char*>(rest.data()), length));
            request.Port = PortAt(rest, length);
            // The name is resolved by the command, in the family of the client's own connection.
            SetIPVersion(context, connection.SocketIPVersion());
            break;
        }
        case kSocks5AtypIPv6: {
            const TIdBytes rest = connection.ReadBytes(18);
            request.Host = Socks5IPv6Text(std::span<const uint8_t, 16>(rest.data(), 16));
            request.Port = PortAt(rest, 16);
            SetIPVersion(context, Id_IPv6);
            break;
        }
        default:
            TellAndClose(context, [&] { SendSocks5Reply(context, kSocks5AddressTypeNotSupported); });
            throw EIdSocksSvrSocks5WrongATYP();
    }
    return request;
}

bool TIdCustomSocksServer::AuthenticateClient(TIdSocksServerContext& context) {
    if (!OnAuthenticate) return false;
    bool authenticated = true;
    OnAuthenticate(context, authenticated);
    return authenticated;
}

bool TIdCustomSocksServer::AllowConnect(TIdSocksServerContext& context, std::string& host, uint16_t& port) {
    bool allowed = true;
    if (OnBeforeSocksConnect) OnBeforeSocksConnect(context, host, port, allowed);
    return allowed;
}

bool TIdCustomSocksServer::AllowBind(TIdSocksServerContext& context, std::string& host, uint16_t& port) {
    bool allowed = true;
    if (OnBeforeSocksBind) OnBeforeSocksBind(context, host, port, allowed);
    return allowed;
}

bool TIdCustomSocksServer::AcceptBoundPeer(TIdSocksServerContext& context, const std::string& host,
                                           const std::string& peer) {
    // Whoever finds the listening port could otherwise take the client's place, so the peer must
    // be the one the request named; a handler can still widen or narrow that.
    bool allowed = BoundPeerMatches(host, peer);
    if (OnVerifyBoundPeer) OnVerifyBoundPeer(context, host, peer, allowed);
    return allowed;
}

// ---------------------------------------------------------------------------------------------
// TIdSocksServer

void TIdSocksServer::RelayStreams(TIdTCPConnection& client, TIdTCPConnection& far) {
    RelayConnections(client, far);
}

void TIdSocksServer::RunConnectCommand(TIdSocksServerContext& context, std::string host, uint16_t port) {
    TIdTCPConnection& client = context.Connection();
    if (!AllowConnect(context, host, port)) {
        RefuseCommand(context, kSocks4Rejected, kSocks5NotAllowed);
        throw EIdSocksSvrAccessDenied();
    }

    // The runtime's connect (look-up included) is non-blocking with its own time limit, and it wakes
    // when the server stops, so no helper thread is needed. A name is tried in both families; the
    // context's family still decides the reply's address type.
    TIdTCPClient far;
    far.Host = host;
    far.Port = port;
    far.IPVersion = context.IPVersion();
    far.ConnectTimeout = ConnectTimeout;
    try {
        far.Connect();
    } catch (...) {
        RefuseCommand(context, kSocks4Rejected, kSocks5HostUnreachable);
        throw;
    }
    // Judged on the address actually reached, as a refusal by the rules.
    if (!DestinationAllowed(context.Binding().PeerIP, far.Binding().PeerIP)) {
        far.Disconnect();
        RefuseCommand(context, kSocks4Rejected, kSocks5NotAllowed);
        throw EIdDestinationRefused();
    }

    SendCommandReply(context, kSocks4Granted, kSocks5Succeeded, far.Binding().IP, far.Binding().Port);
    RelayStreams(client, far);
    far.Disconnect();
    client.Disconnect();
}

void TIdSocksServer::RunBindCommand(TIdSocksServerContext& context, std::string host, uint16_t port) {
    TIdTCPConnection& client = context.Connection();
    if (!AllowBind(context, host, port)) {
        RefuseCommand(context, kSocks4Rejected, kSocks5NotAllowed);
        throw EIdSocksSvrAccessDenied();
    }

    // The listener takes every local address and any free port, whatever the request says.
    TIdSimpleServer listener;
    listener.IPVersion = context.IPVersion();
    try {
        listener.BeginListen();
    } catch (...) {
        RefuseCommand(context, kSocks4Rejected, kSocks5GeneralFailure);
        throw;
    }
    SendCommandReply(context, kSocks4Granted, kSocks5Succeeded, listener.ListenBinding().IP,
                     listener.ListenBinding().Port);

    try {
        listener.Listen(BindTimeout);
    } catch (...) {
        RefuseCommand(context, kSocks4Refused, kSocks5GeneralFailure);
        throw;
    }

    const TIdSocketHandle peer = listener.Binding();
    if (!AcceptBoundPeer(context, host, peer.PeerIP)) {
        listener.Disconnect();
        RefuseCommand(context, kSocks4Rejected, kSocks5GeneralFailure);
        throw EIdSocksSvrPeerMismatch();
    }
    SendCommandReply(context, kSocks4Granted, kSocks5Succeeded, peer.PeerIP, peer.PeerPort);

    RelayStreams(client, listener);
    listener.Disconnect();
    client.Disconnect();
}
