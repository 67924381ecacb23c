// Every message the server writes, byte for byte, as the client receives it over a real socket.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "runtime/Socket.h"
#include "socks/SocksServer.h"
#include "tests/socks/SocksTestSupport.h"

using namespace sockstest;

namespace {

// Sets the context's IPVersion the way a request reader would.
struct ContextAccess : TIdSocksServer {
    using TIdCustomSocksServer::SetIPVersion;
};

// Copies the bytes into a std::string so that results can be compared through Hex with the
// expected strings the cases are built from.
std::string ToString(const TIdBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A context over the server end of a loopback connection, and the client end.
struct Endpoint {
    // The test's end of the connection; whatever the server side writes is read from here.
    TestSocket client;
    // Holds the chain built in the constructor: context, then TCP connection, then IO handler,
    // then the socket on the duplicated descriptor.
    std::unique_ptr<TIdSocksServerContext> context;

    // Builds a connected loopback pair and hands the accepted end to a server context. It also
    // sets the IP version, which decides the address type of SOCKS5 replies.
    explicit Endpoint(TIdIPVersion version) {
        TestListener listener;
        // Connect comes before Accept so that the listener has a pending connection to return.
        client = TestSocket::Connect("127.0.0.1", listener.Port());
        TestSocket accepted = listener.Accept();
        // The context gets its own duplicate of the accepted descriptor, so that the listener and
        // accepted can go out of scope at the end of the constructor. The next line switches the
        // duplicate to non-blocking mode.
        const int fd = ::dup(accepted.Fd());
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // The binding read from the descriptor is handed to the IO handler along with the socket.
        const TIdSocketHandle binding = ReadBinding(fd);
        context = std::make_unique<TIdSocksServerContext>(
            std::make_unique<TIdTCPConnection>(std::make_unique<TIdIOHandlerSocket>(Socket(fd), binding)));
        // The using-declaration in ContextAccess lets the test call SetIPVersion directly. With
        // Id_IPv6, SOCKS5 replies carry ATYP 4 and 16 address bytes; otherwise they carry ATYP 1
        // and 4 address bytes.
        ContextAccess::SetIPVersion(*context, version);
    }

    // Everything written, once the server side closes.
    std::string Received() {
        // Disconnecting the server end gives the client an end of stream, and ReadToEnd only
        // returns on that. Received is therefore used once per Endpoint.
        context->Connection().Disconnect();
        return client.ReadToEnd();
    }
};

}  // namespace

// Every text that is not a literal address of the requested family comes back as all zeros of that
// family's size, 4 or 16 bytes. This covers names, text of the other family, malformed quads,
// leading spaces and the empty string.
TEST(SocksReplies, AddressToBytes) {
    const std::string zero4(4, '\0');
    const std::string zero16(16, '\0');
    struct Case {
        const char* text;
        TIdIPVersion version;
        std::string bytes;
    } cases[] = {
        {"192.168.1.10", Id_IPv4, Bytes({192, 168, 1, 10})},
        {"0.0.0.0", Id_IPv4, zero4},
        {"255.255.255.255", Id_IPv4, Bytes({255, 255, 255, 255})},
        {"", Id_IPv4, zero4},           // no address
        {"localhost", Id_IPv4, zero4},  // a name is never resolved here
        {"::1", Id_IPv4, zero4},        // the other family
        {"1.2.3", Id_IPv4, zero4},      // not a dotted quad
        {"1.2.3.256", Id_IPv4, zero4},
        {" 1.2.3.4", Id_IPv4, zero4},
        {"::1", Id_IPv6, zero16.substr(0, 15) + Bytes({1})},
        {"::", Id_IPv6, zero16},
        {"2001:db8::ab:1", Id_IPv6, Bytes({0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 1})},
        {"2001:0DB8:0000:0000:0000:0000:ABCD:0001", Id_IPv6,
         Bytes({0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 1})},
        {"::ffff:10.0.0.1", Id_IPv6, zero16.substr(0, 10) + Bytes({0xFF, 0xFF, 10, 0, 0, 1})},
        {"10.0.0.1", Id_IPv6, zero16},  // the other family
        {"example.org", Id_IPv6, zero16},
        {"", Id_IPv6, zero16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(ToString(AddressToBytes(c.text, c.version))), Hex(c.bytes))
            << "\"" << c.text << "\" as " << (c.version == Id_IPv6 ? "IPv6" : "IPv4");
    }
}

// SOCKS4 replies are eight bytes: 0, the code, the port high byte first, then four IPv4 address
// bytes. The address bytes are zero whenever the host is not IPv4 text. Port 0x1F90 (8080) becomes
// 1F 90, and 40000 becomes 9C 40.
TEST(SocksReplies, Socks4Reply) {
    struct Case {
        const char* name;
        uint8_t code;
        std::string host;
        uint16_t port;
        TIdIPVersion contextVersion;  // does not matter to SOCKS4
        std::string bytes;
    } cases[] = {
        {"granted with address", 90, "127.0.0.1", 0x1F90, Id_IPv4, Bytes({0, 90, 0x1F, 0x90, 127, 0, 0, 1})},
        {"rejected, no address", 91, "", 0, Id_IPv4, Bytes({0, 91, 0, 0, 0, 0, 0, 0})},
        {"refused", 93, "", 0, Id_IPv4, Bytes({0, 93, 0, 0, 0, 0, 0, 0})},
        {"wildcard listener", 90, "0.0.0.0", 40000, Id_IPv4, Bytes({0, 90, 0x9C, 0x40, 0, 0, 0, 0})},
        {"IPv6 address is sent as zero", 90, "::1", 1080, Id_IPv6, Bytes({0, 90, 0x04, 0x38, 0, 0, 0, 0})},
        {"host name is sent as zero", 90, "localhost", 65535, Id_IPv4,
         Bytes({0, 90, 0xFF, 0xFF, 0, 0, 0, 0})},
    };
    // Each case needs its own Endpoint, because Received disconnects the server end.
    for (const Case& c : cases) {
        Endpoint endpoint(c.contextVersion);
        SendSocks4Reply(*endpoint.context, c.code, c.host, c.port);
        EXPECT_EQ(Hex(endpoint.Received()), Hex(c.bytes)) << c.name;
    }
}

// A SOCKS5 reply is 5, the code, a zero reserved byte, the address type, the address and the port.
// The context's IP version alone picks between ATYP 4 with 16 bytes and ATYP 1 with 4 bytes. Text
// of the other family, or a name, is sent as zeros, so ATYP 3 never appears. For "IPv6 success"
// the reply is 5 0 0 4, fifteen zeros and 1, then 04 38 for port 1080.
TEST(SocksReplies, Socks5Reply) {
    const std::string zero16(16, '\0');
    struct Case {
        const char* name;
        uint8_t code;
        std::string host;
        uint16_t port;
        TIdIPVersion contextVersion;
        std::string bytes;
    } cases[] = {
        {"IPv4 success", 0, "192.168.1.10", 80, Id_IPv4, Bytes({5, 0, 0, 1, 192, 168, 1, 10, 0, 80})},
        {"IPv4 failure, empty address", 4, "", 0, Id_IPv4, Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"IPv4 context, IPv6 text", 0, "::1", 7, Id_IPv4, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 7})},
        {"IPv6 success", 0, "::1", 0x0438, Id_IPv6,
         Bytes({5, 0, 0, 4}) + zero16.substr(0, 15) + Bytes({1, 4, 0x38})},
        {"IPv6 failure, empty address", 7, "", 0, Id_IPv6, Bytes({5, 7, 0, 4}) + zero16 + Bytes({0, 0})},
        {"IPv6 context, IPv4 text", 1, "127.0.0.1", 1, Id_IPv6, Bytes({5, 1, 0, 4}) + zero16 + Bytes({0, 1})},
        {"never ATYP 3: a name is zero", 0, "localhost", 2, Id_IPv4, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 2})},
    };
    // A fresh connection per case keeps each reply's bytes apart from the others.
    for (const Case& c : cases) {
        Endpoint endpoint(c.contextVersion);
        SendSocks5Reply(*endpoint.context, c.code, c.host, c.port);
        EXPECT_EQ(Hex(endpoint.Received()), Hex(c.bytes)) << c.name;
    }
}

// A method choice is two bytes, 5 and the method, and a login status is two bytes, 1 and the
// status. All five messages go over one connection, so the client reads them concatenated in call
// order.
TEST(SocksReplies, MethodChoiceAndLoginStatus) {
    Endpoint endpoint(Id_IPv4);
    SendMethodChoice(*endpoint.context, 0);
    SendMethodChoice(*endpoint.context, 2);
    SendMethodChoice(*endpoint.context, 0xFF);
    SendLoginStatus(*endpoint.context, 0);
    SendLoginStatus(*endpoint.context, 1);
    EXPECT_EQ(Hex(endpoint.Received()), Hex(Bytes({5, 0, 5, 2, 5, 0xFF, 1, 0, 1, 1})));
}

// A wildcard host matches any peer, and IPv4 text matches its ::ffff: mapped form in both
// directions. A name matches any of its addresses, and an empty host or an empty peer matches
// nothing.
TEST(SocksReplies, BoundPeerMatches) {
    struct Case {
        const char* host;  // as the BIND request names it
        const char* peer;  // as the listener saw it
        bool matches;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"0.0.0.0", "127.0.0.9", true},  // wildcard: anyone
        {"::", "::1", true},
        {"0000:0000:0000:0000:0000:0000:0000:0000", "127.0.0.9", true},
        {"0000:0000:0000:0000:0000:0000:0000:0001", "::1", true},  // the reader's text form
        {"0000:0000:0000:0000:0000:0000:0000:0002", "::1", false},
        {"::ffff:127.0.0.1", "127.0.0.1", true},  // an IPv4 peer on an IPv6 listener
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"localhost", "127.0.0.1", true},  // any address of the name (from /etc/hosts)
        {"localhost", "127.0.0.2", false},
        {"", "127.0.0.1", false},  // an empty name names nobody
        {"127.0.0.1", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BoundPeerMatches(c.host, c.peer), c.matches) << c.host << " / " << c.peer;
    }
}
