// The running SOCKS service over real loopback sockets: what a client receives, byte for byte, for
// each kind of request, and the CONNECT and BIND commands.

#include <gtest/gtest.h>

#include <algorithm>

#include "socks/SocksServer.h"
#include "tests/socks/SocksTestSupport.h"

using namespace sockstest;

namespace {

// Six zero bytes: the zero port and zero address after the code in SOCKS4 failure replies, and the
// zero address and port after ATYP 1 in SOCKS5 failure replies.
const std::string kZero6(6, '\0');
// The zero IPv6 address; SOCKS5 ATYP 4 failure replies put two zero port bytes after it.
const std::string kZero16(16, '\0');

// A SOCKS4 request: version 4, the command, the port high byte first, the four address bytes, then
// the user id ended by a NUL.
std::string Socks4(uint8_t command, uint16_t port, std::initializer_list<int> address,
                   const std::string& userId = {}) {
    return Bytes({4, command}) + PortBytes(port) + Bytes(address) + userId + Bytes({0});
}

std::string Socks4a(uint8_t command, uint16_t port, const std::string& host) {
    return Bytes({4, command}) + PortBytes(port) + Bytes({0, 0, 0, 1, 0}) + host + Bytes({0});
}

// Method offer (no login) and request with an IPv4 address.
std::string Socks5(uint8_t command, uint16_t port, std::initializer_list<int> address) {
    // The bytes 5, 1, 0 offer one method, 0 (no login). Then 5, the command, a zero reserved byte
    // and ATYP 1 begin the request.
    return Bytes({5, 1, 0, 5, command, 0, 1}) + Bytes(address) + PortBytes(port);
}

// ATYP 3 puts a one-byte length before the name, which has no terminator.
std::string Socks5Name(uint8_t command, uint16_t port, const std::string& name) {
    return Bytes({5, 1, 0, 5, command, 0, 3, static_cast<int>(name.size())}) + name + PortBytes(port);
}

// ATYP 4. address16 must hold exactly 16 bytes, or the port lands where the server does not read
// it.
std::string Socks5IPv6(uint8_t command, uint16_t port, const std::string& address16) {
    return Bytes({5, 1, 0, 5, command, 0, 4}) + address16 + PortBytes(port);
}

// ::1 as 16 raw bytes.
const std::string kLoopback6 = std::string(15, '\0') + Bytes({1});

// One request whose whole answer ends with the server closing the connection.
struct Exchange {
    const char* name;
    // Runs on the server before Start; nullptr leaves the defaults in place.
    std::function<void(TIdSocksServer&)> configure;
    std::string send;
    std::string expect;   // every byte the client receives before the close
    std::string failure;  // message the handling ended with; empty: not checked
};

// Each exchange runs against a fresh server, so settings never carry over between exchanges. The
// client reads until the server closes, and then the test waits for the session to end. It
// requires at least one recorded failure and compares the first one only when the exchange names
// it.
void RunExchanges(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
        RunningSocksServer socks;
        if (e.configure) e.configure(socks.Server);
        socks.Start();
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        client.Send(e.send);
        EXPECT_EQ(Hex(client.ReadToEnd()), Hex(e.expect)) << e.name;
        ASSERT_TRUE(socks.WaitForEnded(1)) << e.name;
        const auto failures = socks.Failures();
        ASSERT_FALSE(failures.empty()) << e.name;
        if (!e.failure.empty()) {
            EXPECT_EQ(failures[0], e.failure) << e.name;
        }
    }
}

// Builds a rule handler that records the destination it is offered into whichever pointers are
// given, then always refuses. The pointers are captured by value, so the variables they point at
// must outlive the server's use of the handler.
auto Deny(std::string* seenHost = nullptr, uint16_t* seenPort = nullptr) {
    return [=](TIdSocksServerContext&, std::string& host, uint16_t& port, bool& allowed) {
        if (seenHost) *seenHost = host;
        if (seenPort) *seenPort = port;
        allowed = false;
    };
}

}  // namespace

// A wrong version, or an over-long NUL-terminated field, closes the connection without a byte.
// Every other refusal gets its protocol's failure reply: 91 or 93 for SOCKS4. For SOCKS5 the 5 0
// method choice comes first, then code 7 (command), 8 (address type), 4 (host, port or connection)
// or 2 (denied).
TEST(SocksServer, RefusalsAndFailureReplies) {
    const std::string socks4Rejected = Bytes({0, 91}) + kZero6;
    const std::string socks4Refused = Bytes({0, 93}) + kZero6;
    const std::string socks5NoAuth = Bytes({5, 0});
    // Nothing listens on this port while the socket holds it.
    TestSocket closed = TestSocket::BoundOnly("127.0.0.1");
    // The bound but non-listening socket makes a CONNECT to this port fail. closed must therefore
    // stay in scope for the whole test.
    const uint16_t closedPort = closed.LocalPort();

    RunExchanges({
        // Versions: anything but an allowed 4 or 5 closes without a byte.
        {"SOCKS4 switched off", [](auto& s) { s.AllowSocks4 = false; }, Socks4(1, 80, {127, 0, 0, 1}), "",
         "Wrong SOCKS-version"},
        {"SOCKS5 switched off: not even a method reply", [](auto& s) { s.AllowSocks5 = false; },
         Bytes({5, 1, 0}), "", "Wrong SOCKS-version"},
        {"an HTTP request on the SOCKS port", nullptr, "GET / HTTP/1.0\r\n\r\n", "", "Wrong SOCKS-version"},
        {"version byte 0", nullptr, Bytes({0}), "", "Wrong SOCKS-version"},
        {"SOCKS4 off leaves SOCKS5 on", [](auto& s) { s.AllowSocks4 = false; }, Socks5(3, 0, {0, 0, 0, 0}),
         socks5NoAuth + Bytes({5, 7, 0, 1}) + kZero6, "Wrong SOCKS-Command"},
        {"SOCKS5 off leaves SOCKS4 on", [](auto& s) { s.AllowSocks5 = false; }, Socks4(3, 0, {0, 0, 0, 0}),
         socks4Refused, "Wrong SOCKS-Command"},

        // Unsupported commands: 93 for SOCKS4, 7 for SOCKS5, the reply's shape after IPVersion.
        {"SOCKS4 UDP ASSOCIATE", nullptr, Socks4(3, 80, {127, 0, 0, 1}), socks4Refused,
         "Wrong SOCKS-Command"},
        {"SOCKS4 command 0", nullptr, Socks4(0, 80, {127, 0, 0, 1}), socks4Refused, "Wrong SOCKS-Command"},
        {"SOCKS5 UDP ASSOCIATE", nullptr, Socks5(3, 80, {127, 0, 0, 1}),
         socks5NoAuth + Bytes({5, 7, 0, 1}) + kZero6, "Wrong SOCKS-Command"},
        {"SOCKS5 command 9 on ATYP 4: 22 bytes", nullptr, Socks5IPv6(9, 80, kLoopback6),
         socks5NoAuth + Bytes({5, 7, 0, 4}) + kZero16 + Bytes({0, 0}), "Wrong SOCKS-Command"},
        {"SOCKS5 ATYP 2", nullptr, Bytes({5, 1, 0, 5, 1, 0, 2}), socks5NoAuth + Bytes({5, 8, 0, 1}) + kZero6,
         "Wrong SOCKS5-ATYP"},

        // Logins.
        {"SOCKS4 with no OnAuthenticate", [](auto& s) { s.OnAuthenticate = nullptr; },
         Socks4(1, 80, {127, 0, 0, 1}, "anyone"), socks4Refused, "Invalid Login"},
        {"SOCKS5 login required, method 2 not offered", [](auto& s) { s.NeedsAuthentication = true; },
         Bytes({5, 1, 0}), Bytes({5, 0xFF}), "Not supported"},
        {"SOCKS5 login required, no OnAuthenticate",
         [](auto& s) {
             // The client offers only method 2 and sends user u with password p. With no
             // OnAuthenticate, the server picks method 2 and then answers status 1, a failed
             // login.
             s.NeedsAuthentication = true;
             s.OnAuthenticate = nullptr;
         },
         Bytes({5, 1, 2, 1, 1, 'u', 1, 'p'}), Bytes({5, 2, 1, 1}), "Invalid Login"},
        {"SOCKS5 login accepted, then the request goes on",
         [](auto& s) {
             // The client offers methods 0 and 2, and the server takes 2 because a login is
             // required. Password pw gets status 0, and the UDP ASSOCIATE that follows gets code 7
             // like any unsupported command.
             s.NeedsAuthentication = true;
             // Only the password decides here; the user name u plays no part.
             s.OnAuthenticate = [](TIdSocksServerContext& c, bool& ok) { ok = c.Password() == "pw"; };
         },
         Bytes({5, 2, 0, 2, 1, 1, 'u', 2, 'p', 'w', 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
         Bytes({5, 2, 1, 0, 5, 7, 0, 1}) + kZero6, "Wrong SOCKS-Command"},

        // Outbound connection failures.
        {"SOCKS4 connect refused", nullptr, Socks4(1, closedPort, {127, 0, 0, 1}), socks4Rejected, ""},
        {"SOCKS5 connect refused", nullptr, Socks5(1, closedPort, {127, 0, 0, 1}),
         socks5NoAuth + Bytes({5, 4, 0, 1}) + kZero6, ""},
        {"SOCKS4 port 0", nullptr, Socks4(1, 0, {127, 0, 0, 1}), socks4Rejected, "A Port is required"},
        {"SOCKS5 port 0", nullptr, Socks5(1, 0, {127, 0, 0, 1}), socks5NoAuth + Bytes({5, 4, 0, 1}) + kZero6,
         "A Port is required"},
        {"SOCKS5 name of length 0", nullptr, Socks5Name(1, 80, ""),
         socks5NoAuth + Bytes({5, 4, 0, 1}) + kZero6, "A Host is required"},
        {"SOCKS4a empty name", nullptr, Socks4a(1, 80, ""), socks4Rejected, "A Host is required"},

        // The host's rules.
        {"SOCKS4 CONNECT denied", [](auto& s) { s.OnBeforeSocksConnect = Deny(); },
         Socks4(1, 80, {127, 0, 0, 1}), socks4Rejected, "Access Denied"},
        {"SOCKS5 CONNECT denied", [](auto& s) { s.OnBeforeSocksConnect = Deny(); },
         Socks5(1, 80, {127, 0, 0, 1}), socks5NoAuth + Bytes({5, 2, 0, 1}) + kZero6, "Access Denied"},
        {"SOCKS4 BIND denied", [](auto& s) { s.OnBeforeSocksBind = Deny(); }, Socks4(2, 80, {127, 0, 0, 1}),
         socks4Rejected, "Access Denied"},
        {"SOCKS5 BIND denied on ATYP 4", [](auto& s) { s.OnBeforeSocksBind = Deny(); },
         Socks5IPv6(2, 80, kLoopback6), socks5NoAuth + Bytes({5, 2, 0, 4}) + kZero16 + Bytes({0, 0}),
         "Access Denied"},

        // Limits of the NUL-terminated fields.
        {"SOCKS4 user id over 16384 bytes", nullptr, Socks4(1, 80, {127, 0, 0, 1}, std::string(16385, 'u')),
         "", "Max line length exceeded."},
        {"SOCKS4a name over 16384 bytes", nullptr, Socks4a(1, 80, std::string(16385, 'h')), "",
         "Max line length exceeded."},
    });
}

TEST(SocksServer, DestinationAsTheRulesSeeIt) {
    // The request as read reaches OnBeforeSocksConnect unchanged; refusing it keeps the test
    // away from any name lookup.
    struct Case {
        const char* name;
        std::string send;
        std::string host;
        uint16_t port;
        // Every case is refused: 91 for SOCKS4, and for SOCKS5 the method choice 5 0 followed by
        // code 2, with ATYP 4 only for the IPv6 request.
        std::string reply;
    } cases[] = {
        {"SOCKS4 DSTIP 0.0.0.0 is an address, not SOCKS4a", Socks4(1, 21, {0, 0, 0, 0}), "0.0.0.0", 21,
         Bytes({0, 91}) + kZero6},
        {"SOCKS4a name at the 16384-byte limit", Socks4a(1, 80, std::string(16384, 'h')),
         std::string(16384, 'h'), 80, Bytes({0, 91}) + kZero6},
        {"SOCKS4 user id at the 16384-byte limit", Socks4(1, 8080, {10, 1, 2, 3}, std::string(16384, 'u')),
         "10.1.2.3", 8080, Bytes({0, 91}) + kZero6},
        {"SOCKS5 name", Socks5Name(1, 443, "example.org"), "example.org", 443,
         Bytes({5, 0, 5, 2, 0, 1}) + kZero6},
        {"SOCKS5 IPv6", Socks5IPv6(1, 1, kLoopback6), "0000:0000:0000:0000:0000:0000:0000:0001", 1,
         Bytes({5, 0, 5, 2, 0, 4}) + kZero16 + Bytes({0, 0})},
    };
    for (const Case& c : cases) {
        std::string host;
        uint16_t port = 0;
        RunningSocksServer socks;
        // host and port live for the whole iteration, longer than the server uses the handler.
        socks.Server.OnBeforeSocksConnect = Deny(&host, &port);
        socks.Start();
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        client.Send(c.send);
        EXPECT_EQ(Hex(client.ReadToEnd()), Hex(c.reply)) << c.name;
        ASSERT_TRUE(socks.WaitForEnded(1));
        // An IPv6 destination reaches the rule as eight four-digit groups, not as compressed text.
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
}

// The CONNECT reply carries the local address and port of the server's outbound socket, as the far
// server sees its peer. SOCKS5 answers ATYP 1 or ATYP 4 according to the family of that outbound
// connection. SOCKS4 always sends four address bytes, zero when the far side is IPv6.
TEST(SocksServer, ConnectRepliesWithTheOutboundSocketAndRelays) {
    struct Case {
        const char* name;
        const char* serverIp;  // where the SOCKS service listens: the client connection's family
        const char* farIp;
        std::function<std::string(uint16_t farPort)> request;
        std::string replyHead;  // the reply up to the port (SOCKS5) or the code (SOCKS4)
        // The outbound socket's address as the reply should carry it, 4 or 16 bytes.
        std::string replyAddress;
        // SOCKS4 puts the port before the address; SOCKS5 puts it after.
        bool socks4;
    } cases[] = {
        {"SOCKS4", "127.0.0.1", "127.0.0.1",
         [](uint16_t p) {
             return Socks4(1, p, {127, 0, 0, 1}, "me");
         },
         Bytes({0, 90}), Bytes({127, 0, 0, 1}), true},
        {"SOCKS4a by name", "127.0.0.1", "127.0.0.1", [](uint16_t p) { return Socks4a(1, p, "localhost"); },
         Bytes({0, 90}), Bytes({127, 0, 0, 1}), true},
        {"SOCKS4a on an IPv6 client connection: IPv6 far side, zero address", "::1", "::1",
         [](uint16_t p) { return Socks4a(1, p, "::1"); }, Bytes({0, 90}), Bytes({0, 0, 0, 0}), true},
        {"SOCKS5 ATYP 1", "127.0.0.1", "127.0.0.1",
         [](uint16_t p) {
             return Socks5(1, p, {127, 0, 0, 1});
         },
         Bytes({5, 0, 5, 0, 0, 1}), Bytes({127, 0, 0, 1}), false},
        {"SOCKS5 ATYP 3 on an IPv4 client connection: ATYP 1 reply", "127.0.0.1", "127.0.0.1",
         [](uint16_t p) { return Socks5Name(1, p, "localhost"); }, Bytes({5, 0, 5, 0, 0, 1}),
         Bytes({127, 0, 0, 1}), false},
        {"SOCKS5 ATYP 4: 22-byte reply", "127.0.0.1", "::1",
         [](uint16_t p) { return Socks5IPv6(1, p, kLoopback6); }, Bytes({5, 0, 5, 0, 0, 4}), kLoopback6,
         false},
        {"SOCKS5 ATYP 3 on an IPv6 client connection: ATYP 4 reply", "::1", "::1",
         [](uint16_t p) { return Socks5Name(1, p, "::1"); }, Bytes({5, 0, 5, 0, 0, 4}), kLoopback6, false},
        {"SOCKS5 ATYP 1 on an IPv6 client connection", "::1", "127.0.0.1",
         [](uint16_t p) {
             return Socks5(1, p, {127, 0, 0, 1});
         },
         Bytes({5, 0, 5, 0, 0, 1}), Bytes({127, 0, 0, 1}), false},
    };
    for (const Case& c : cases) {
        // The far side speaks first, so the client must see exactly one reply before its bytes.
        FarServer far(
            [](TestSocket& s) {
                // The far server sends hello as soon as it accepts, then echoes whatever it
                // receives.
                s.Send("hello");
                FarServer::Echo()(s);
            },
            c.farIp);
        RunningSocksServer socks(c.serverIp);
        socks.Start();
        TestSocket client = TestSocket::Connect(c.serverIp, socks.Port());
        client.Send(c.request(far.Port()));
        // The expected length is the head, the address and two port bytes. For "SOCKS5 ATYP 4"
        // that is 6 + 16 + 2 = 24: the 22-byte reply after the 2-byte method choice.
        const size_t replySize = c.replyHead.size() + c.replyAddress.size() + 2;
        const std::string reply = client.Read(replySize);
        ASSERT_TRUE(far.WaitForConnections(1)) << c.name;
        // The far server's view of its peer port is the outbound socket's local port, which the
        // reply must carry.
        const uint16_t outboundPort = far.PeerPorts()[0];
        const std::string expected = c.socks4 ? c.replyHead + PortBytes(outboundPort) + c.replyAddress
                                              : c.replyHead + c.replyAddress + PortBytes(outboundPort);
        EXPECT_EQ(Hex(reply), Hex(expected)) << c.name;
        // hello must arrive right after the reply, so any surplus reply bytes would show up in
        // this read.
        EXPECT_EQ(client.Read(5), "hello") << c.name;
        client.Send("ping");
        EXPECT_EQ(client.Read(4), "ping") << c.name;
        // Closing the client side is what ends the relay session here.
        client.Close();
        EXPECT_TRUE(socks.WaitForEnded(1)) << c.name;
        // A session that ends normally ends without a failure.
        EXPECT_EQ(socks.Failures(), std::vector<std::string>{}) << c.name;
    }
}

TEST(SocksServer, ConnectGoesWhereTheRuleRewritesIt) {
    FarServer far(FarServer::Echo());
    RunningSocksServer socks;
    std::string seenHost;
    socks.Server.OnBeforeSocksConnect = [&](TIdSocksServerContext& context, std::string& host, uint16_t& port,
                                            bool&) {
        seenHost = host + " " + context.Username();
        host = "127.0.0.1";
        port = far.Port();
    };
    socks.Start();
    TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
    client.Send(Socks4(1, 9, {10, 9, 9, 9}, "rewrite-me"));
    EXPECT_EQ(client.Read(2), Bytes({0, 90}));
    // Skips the rest of the reply, its port and address.
    client.Read(6);
    client.Send("through");
    EXPECT_EQ(client.Read(7), "through");
    EXPECT_EQ(seenHost, "10.9.9.9 rewrite-me");
}

namespace {

// What the client's side of a BIND looks like: the request, and the shape of both replies.
struct BindProtocol {
    std::string request;
    std::string negotiation;  // what comes before the first reply (the SOCKS5 method choice)
    std::string granted;      // a granting reply up to its address (SOCKS4: up to its port)
    // Address bytes in each reply, 4 or 16.
    size_t addressSize;
    bool socks4;
    std::string refusedPeer;  // the whole reply that refuses a peer
    std::string refusedWait;  // the whole reply when no peer came

    // The size of one reply without the negotiation: the granted part, the address and two port
    // bytes. For SOCKS4 that is 2 + 4 + 2 = 8; for SOCKS5 with IPv6 it is 4 + 16 + 2 = 22.
    size_t ReplySize() const { return granted.size() + addressSize + 2; }
    // SOCKS4 puts the port at offset 2. SOCKS5 puts it right after the address, at offset 8 for
    // ATYP 1 or 20 for ATYP 4. The port is read high byte first.
    uint16_t PortOf(const std::string& reply) const {
        const size_t at = socks4 ? 2 : granted.size() + addressSize;
        return static_cast<uint16_t>(static_cast<uint8_t>(reply[at]) << 8 |
                                     static_cast<uint8_t>(reply[at + 1]));
    }
    // The SOCKS4 address starts at offset 4, after the code and the port.
    std::string AddressOf(const std::string& reply) const {
        return reply.substr(socks4 ? 4 : granted.size(), addressSize);
    }
};

// All BIND requests use port 21, and SOCKS4 ones use the user id ftp. A refused peer gets code 91
// and a wait with no peer gets 93, both with a zero port and address.
BindProtocol Socks4Bind(std::initializer_list<int> address) {
    return {Socks4(2, 21, address, "ftp"), "", Bytes({0, 90}), 4, true, Bytes({0, 91}) + kZero6,
            Bytes({0, 93}) + kZero6};
}
BindProtocol Socks4aBind(const std::string& name) {
    return {Socks4a(2, 21, name),   "", Bytes({0, 90}), 4, true, Bytes({0, 91}) + kZero6,
            Bytes({0, 93}) + kZero6};
}
// SOCKS5 answers both refusals with code 1 and an ATYP 1 zero address.
BindProtocol Socks5Bind(std::initializer_list<int> address) {
    return {Socks5(2, 21, address),
            Bytes({5, 0}),
            Bytes({5, 0, 0, 1}),
            4,
            false,
            Bytes({5, 1, 0, 1}) + kZero6,
            Bytes({5, 1, 0, 1}) + kZero6};
}
// A name request on an IPv4 client connection gets ATYP 1 replies.
BindProtocol Socks5NameBind(const std::string& name) {
    return {Socks5Name(2, 21, name),
            Bytes({5, 0}),
            Bytes({5, 0, 0, 1}),
            4,
            false,
            Bytes({5, 1, 0, 1}) + kZero6,
            Bytes({5, 1, 0, 1}) + kZero6};
}
// An ATYP 4 request gets replies with ATYP 4 and 16 address bytes, even though the client connects
// over IPv4.
BindProtocol Socks5Bind6(const std::string& address16) {
    return {Socks5IPv6(2, 21, address16),
            Bytes({5, 0}),
            Bytes({5, 0, 0, 4}),
            16,
            false,
            Bytes({5, 1, 0, 4}) + kZero16 + Bytes({0, 0}),
            Bytes({5, 1, 0, 4}) + kZero16 + Bytes({0, 0})};
}

// Any ':' makes the text IPv6. This predicts the peer address in the second BIND reply.
std::string AddressBytes(const std::string& ip) {
    const TIdBytes bytes = AddressToBytes(ip, ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The first reply grants the BIND with a zero address and the listener's nonzero port. A peer that
// passes the match gets a second reply with its own port and address, and then the relay. Any
// other peer is turned away with the refusal reply, and the session ends with "Peer IP mismatch".
TEST(SocksServer, BindAcceptsOnlyTheNamedPeer) {
    struct Case {
        const char* name;
        BindProtocol protocol;
        const char* listenerIp;  // where the peer finds the listener
        const char* peerIp;      // the peer's own address
        bool accepted;
    } cases[] = {
        {"SOCKS4, the named address", Socks4Bind({127, 0, 0, 1}), "127.0.0.1", "127.0.0.1", true},
        {"SOCKS4, another address", Socks4Bind({127, 0, 0, 3}), "127.0.0.1", "127.0.0.2", false},
        {"SOCKS4, wildcard 0.0.0.0 takes anyone", Socks4Bind({0, 0, 0, 0}), "127.0.0.1", "127.0.0.2", true},
        {"SOCKS4a, an address of the name", Socks4aBind("localhost"), "127.0.0.1", "127.0.0.1", true},
        {"SOCKS4a, not an address of the name", Socks4aBind("localhost"), "127.0.0.1", "127.0.0.2", false},
        {"SOCKS5, the named address", Socks5Bind({127, 0, 0, 2}), "127.0.0.1", "127.0.0.2", true},
        {"SOCKS5, another address", Socks5Bind({127, 0, 0, 1}), "127.0.0.1", "127.0.0.2", false},
        {"SOCKS5 by name", Socks5NameBind("localhost"), "127.0.0.1", "127.0.0.1", true},
        {"SOCKS5 IPv6: 22-byte replies", Socks5Bind6(kLoopback6), "::1", "::1", true},
        {"SOCKS5 IPv6 wildcard", Socks5Bind6(kZero16), "::1", "::1", true},
    };
    for (const Case& c : cases) {
        RunningSocksServer socks;
        socks.Start();
        // The client reaches the SOCKS service over IPv4 even in the IPv6 cases, whose peer finds
        // the listener at ::1.
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        client.Send(c.protocol.request);
        // The SOCKS5 method choice is consumed first so that reply offsets start at 0; for SOCKS4
        // it is empty.
        ASSERT_EQ(Hex(client.Read(c.protocol.negotiation.size())), Hex(c.protocol.negotiation)) << c.name;

        const std::string first = client.Read(c.protocol.ReplySize());
        ASSERT_EQ(first.size(), c.protocol.ReplySize()) << c.name;
        EXPECT_EQ(Hex(first.substr(0, c.protocol.granted.size())), Hex(c.protocol.granted)) << c.name;
        EXPECT_EQ(Hex(c.protocol.AddressOf(first)), Hex(std::string(c.protocol.addressSize, '\0'))) << c.name;
        const uint16_t listenPort = c.protocol.PortOf(first);
        ASSERT_NE(listenPort, 0) << c.name;

        // The third argument makes the peer connect from peerIp, which is the address the listener
        // sees.
        TestSocket peer = TestSocket::Connect(c.listenerIp, listenPort, c.peerIp);
        if (!c.accepted) {
            // A refused peer is closed, and the client gets the refusal reply followed by the
            // close.
            EXPECT_EQ(Hex(client.ReadToEnd()), Hex(c.protocol.refusedPeer)) << c.name;
            EXPECT_TRUE(peer.PeerClosed()) << c.name;
            ASSERT_TRUE(socks.WaitForEnded(1));
            EXPECT_EQ(socks.Failures().at(0), "Peer IP mismatch") << c.name;
            continue;
        }
        const std::string second = client.Read(c.protocol.ReplySize());
        ASSERT_EQ(second.size(), c.protocol.ReplySize()) << c.name;
        EXPECT_EQ(Hex(second.substr(0, c.protocol.granted.size())), Hex(c.protocol.granted)) << c.name;
        EXPECT_EQ(c.protocol.PortOf(second), peer.LocalPort()) << c.name;
        // SOCKS4 cannot carry an IPv6 peer, so zeros are expected there; none of these SOCKS4
        // cases uses an IPv6 peer.
        const std::string peerAddress =
            c.protocol.socks4 && std::string(c.peerIp).find(':') != std::string::npos
                ? std::string(4, '\0')
                : AddressBytes(c.peerIp);
        EXPECT_EQ(Hex(c.protocol.AddressOf(second)), Hex(peerAddress)) << c.name;

        // The listener is gone once the peer was taken.
        EXPECT_THROW(TestSocket::Connect(c.listenerIp, listenPort), std::system_error) << c.name;

        // The relay carries data in both directions, and the peer's close reaches the client as an
        // end of stream with nothing more.
        peer.Send("from the peer");
        EXPECT_EQ(client.Read(13), "from the peer") << c.name;
        client.Send("from the client");
        EXPECT_EQ(peer.Read(15), "from the client") << c.name;
        peer.Close();
        EXPECT_EQ(client.ReadToEnd(), "") << c.name;
    }
}

TEST(SocksServer, VerifyBoundPeerHandlerDecides) {
    struct Case {
        const char* name;
        std::string requested;  // the four address bytes of the request
        bool handlerAnswer;
        bool startsAllowed;  // what the handler finds in VAllowed
    } cases[] = {
        {"handler lets a mismatching peer in", Bytes({127, 0, 0, 9}), true, false},
        {"handler keeps a matching peer out", Bytes({127, 0, 0, 1}), false, true},
    };
    for (const Case& c : cases) {
        RunningSocksServer socks;
        std::string seen;
        // Starts as the opposite of the expected value, so the later check only passes if the
        // handler overwrote it.
        bool initial = !c.startsAllowed;
        socks.Server.OnVerifyBoundPeer = [&](TIdSocksServerContext&, const std::string& host,
                                             const std::string& peer, bool& allowed) {
            seen = host + " " + peer;
            initial = allowed;
            allowed = c.handlerAnswer;
        };
        socks.Start();
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        // A raw SOCKS4 BIND: version 4, command 2, port 21, the case's address, and an empty user
        // id.
        client.Send(Bytes({4, 2, 0, 21}) + c.requested + Bytes({0}));
        const std::string first = client.Read(8);
        ASSERT_EQ(first.size(), 8u);
        // The listener's port comes from bytes 2 and 3 of the first reply, high byte first.
        TestSocket peer = TestSocket::Connect(
            "127.0.0.1",
            static_cast<uint16_t>(static_cast<uint8_t>(first[2]) << 8 | static_cast<uint8_t>(first[3])));
        const std::string second = client.Read(8);
        EXPECT_EQ(static_cast<int>(second.at(1)), c.handlerAnswer ? 90 : 91) << c.name;
        EXPECT_EQ(initial, c.startsAllowed) << c.name;
        // The host reaches the handler as the dotted text that Socks4AddressText makes of the
        // request's four bytes.
        const std::string requested = Socks4AddressText(
            std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(c.requested.data()), 4));
        EXPECT_EQ(seen, requested + " 127.0.0.1") << c.name;
    }
}

// When no peer arrives within BindTimeout, the client gets the granting reply, then the wait
// refusal, then the close. The session ends with "Accept timed out.".
TEST(SocksServer, BindWaitTimesOut) {
    for (const BindProtocol& protocol : {Socks4Bind({127, 0, 0, 1}), Socks5Bind({127, 0, 0, 1})}) {
        RunningSocksServer socks;
        socks.Server.BindTimeout = 100;
        socks.Start();
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        client.Send(protocol.request);
        ASSERT_EQ(Hex(client.Read(protocol.negotiation.size())), Hex(protocol.negotiation));
        const std::string all = client.ReadToEnd();
        // The total is one full granting reply plus the refusal.
        ASSERT_EQ(all.size(), protocol.ReplySize() + protocol.refusedWait.size());
        EXPECT_EQ(Hex(all.substr(0, protocol.granted.size())), Hex(protocol.granted));
        EXPECT_EQ(Hex(all.substr(protocol.ReplySize())), Hex(protocol.refusedWait));
        ASSERT_TRUE(socks.WaitForEnded(1));
        EXPECT_EQ(socks.Failures().at(0), "Accept timed out.");
    }
}

// AllowSocks5 is changed on the running server between clients, and each new client sees the
// current value. The off step between two on steps shows this.
TEST(SocksServer, VersionSwitchesApplyToTheNextClient) {
    RunningSocksServer socks;
    socks.Start();
    const std::string request = Socks5(3, 0, {0, 0, 0, 0});
    // The served answer is the method choice 5 0, then code 7 for the unsupported UDP ASSOCIATE,
    // with ATYP 1 and zeros. While SOCKS5 is off, the client gets nothing before the close.
    const std::string served = Bytes({5, 0, 5, 7, 0, 1}) + kZero6;
    struct Step {
        bool allowSocks5;
        std::string expect;
    } steps[] = {{true, served}, {false, ""}, {true, served}};
    for (const Step& step : steps) {
        socks.Server.AllowSocks5 = step.allowSocks5;
        TestSocket client = TestSocket::Connect("127.0.0.1", socks.Port());
        client.Send(request);
        EXPECT_EQ(Hex(client.ReadToEnd()), Hex(step.expect)) << "AllowSocks5 " << step.allowSocks5;
    }
}
