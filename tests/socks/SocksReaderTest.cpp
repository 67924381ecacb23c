// The request readers and the negotiation, fed over a real loopback connection whose receives are
// cut at chosen points, so every way the client's bytes can arrive is read the same way.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "runtime/Socket.h"
#include "socks/SocksServer.h"
#include "tests/socks/SocksTestSupport.h"

using namespace sockstest;

namespace {

// Receives stop at the given offsets of the stream (every byte alone when `byteByByte`).
class ChoppingIOHandler : public TIdIOHandlerSocket {
  public:
    // Cut offsets count bytes received through this handler, starting at zero from the first byte
    // after the connection is handed over.
    ChoppingIOHandler(Socket socket, TIdSocketHandle binding, std::set<size_t> cuts, bool byteByByte)
        : TIdIOHandlerSocket(std::move(socket), std::move(binding)),
          cuts_(std::move(cuts)),
          byteByByte_(byteByByte) {}

    // Caps each receive so it ends at the next cut beyond the bytes already taken. Example: cuts
    // {6}, size 4096, offset 0 gives a limit of 6; if only 4 arrive, the next call asks for 2; at
    // offset 6 no cut lies ahead, so the full size is allowed. Byte-by-byte mode ignores the cuts
    // and caps every receive at 1.
    long RecvSome(char* buffer, size_t size) override {
        size_t limit = size;
        if (byteByByte_) {
            limit = 1;
        } else if (auto next = cuts_.upper_bound(offset_); next != cuts_.end()) {
            limit = std::min(size, *next - offset_);
        }
        const long got = TIdIOHandlerSocket::RecvSome(buffer, limit);
        // Only a positive count moves the offset, so an end of stream or an error leaves later
        // limits unchanged.
        if (got > 0) offset_ += static_cast<size_t>(got);
        return got;
    }

  private:
    // Sorted stream offsets at which a receive must stop; an empty set means receives are never
    // cut.
    std::set<size_t> cuts_;
    bool byteByByte_;
    // Total bytes returned so far, used to measure the distance to the next cut.
    size_t offset_ = 0;
};

// The readers are called directly on a context made by the test; the server itself never starts.
using ReaderServer = TIdServer<TIdSocksServer>;

// Selects the OnAuthenticate hook that Configure installs. Accept leaves `ok` exactly as the
// reader passed it, Unassigned clears the hook, and UserSecret accepts only "user" with "secret".
enum class Auth { Accept, Refuse, Unassigned, UserSecret };
// Expected IP version of the context after a successful read. OfSocket means the version of the
// server socket's binding, used for requests that carry a host name instead of an address.
enum class Family { IPv4, IPv6, OfSocket };

// One table row. Designated initializers and defaulted fields let each row name only what it
// needs; the expected command, port, host, login and family are checked only when `error` is
// empty.
struct ReaderCase {
    const char* name;
    uint8_t version;      // which reader: 4 or 5 (the version byte itself is read before it)
    std::string input{};  // what the client sends after the version byte
    bool needsAuthentication = false;
    Auth auth = Auth::Accept;
    // Expected:
    std::string reply{};  // every byte the client receives from the reader
    std::string error{};  // message of the failure; empty when the request is read
    uint8_t command = 0;
    uint16_t port = 0;
    std::string host{};
    std::string username{};
    std::string password{};
    Family family = Family::IPv4;
};

// Builds the 16384- and 16385-byte fields that sit on either side of the line-length limit.
std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// Bytes the client sends after its request; a reader must leave them unread.
const std::string kTrailer = Bytes({0x00, 0xFF, 'n', 'e', 'x', 't'});

// SOCKS4 input after the version byte: command, big-endian port, four address bytes, then a
// null-terminated user id. For 0.0.0.x with x nonzero, a null-terminated host name follows as
// well. Example: 0x01,0xBB decodes to port 443.
std::vector<ReaderCase> Socks4Cases() {
    // The eight-byte refusal: status 93 with zeroed port and address, expected whenever a login is
    // refused; length-limit failures expect no reply at all.
    const std::string refused = Bytes({0, 93, 0, 0, 0, 0, 0, 0});
    return {
        {.name = "connect with user id",
         .version = 4,
         .input = Bytes({1, 0x00, 0x50, 192, 168, 1, 10}) + "alice" + Bytes({0}),
         .command = 1,
         .port = 80,
         .host = "192.168.1.10",
         .username = "alice"},
        {.name = "bind, empty user id, no leading zeros",
         .version = 4,
         .input = Bytes({2, 0xFF, 0xFF, 10, 0, 0, 1, 0}),
         .command = 2,
         .port = 65535,
         .host = "10.0.0.1"},
        {.name = "unsupported command is still read",
         .version = 4,
         .input = Bytes({3, 0x01, 0x00, 255, 255, 255, 255, 0}),
         .command = 3,
         .port = 256,
         .host = "255.255.255.255"},
        {.name = "DSTIP 0.0.0.0 is plain SOCKS4: no name follows",
         .version = 4,
         .input = Bytes({1, 0, 80, 0, 0, 0, 0}) + "u" + Bytes({0}),
         .command = 1,
         .port = 80,
         .host = "0.0.0.0",
         .username = "u"},
        {.name = "SOCKS4a 0.0.0.1: the name replaces the address",
         .version = 4,
         .input = Bytes({1, 0x01, 0xBB, 0, 0, 0, 1}) + "bob" + Bytes({0}) + "example.org" + Bytes({0}),
         .command = 1,
         .port = 443,
         .host = "example.org",
         .username = "bob",
         .family = Family::OfSocket},
        {.name = "SOCKS4a 0.0.0.255 with empty user id",
         .version = 4,
         .input = Bytes({1, 0, 21, 0, 0, 0, 255, 0}) + "ftp.test" + Bytes({0}),
         .command = 1,
         .port = 21,
         .host = "ftp.test",
         .family = Family::OfSocket},
        {.name = "non-ASCII user id bytes read as U+FFFD",
         .version = 4,
         .input = Bytes({1, 0, 80, 127, 0, 0, 1, 'a', 0xC3, 0xA9, 0}),
         .command = 1,
         .port = 80,
         .host = "127.0.0.1",
         .username = "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {.name = "user id at the 16384-byte limit",
         .version = 4,
         .input = Bytes({1, 0, 80, 127, 0, 0, 1}) + Repeat('u', 16384) + Bytes({0}),
         .command = 1,
         .port = 80,
         .host = "127.0.0.1",
         .username = Repeat('u', 16384)},
        {.name = "user id one byte over the limit",
         .version = 4,
         .input = Bytes({1, 0, 80, 127, 0, 0, 1}) + Repeat('u', 16385) + Bytes({0}),
         .error = "Max line length exceeded."},
        {.name = "SOCKS4a host name at the 16384-byte limit",
         .version = 4,
         .input = Bytes({1, 0, 80, 0, 0, 0, 9, 0}) + Repeat('h', 16384) + Bytes({0}),
         .command = 1,
         .port = 80,
         .host = Repeat('h', 16384),
         .family = Family::OfSocket},
        {.name = "SOCKS4a host name one byte over the limit",
         .version = 4,
         .input = Bytes({1, 0, 80, 0, 0, 0, 9, 0}) + Repeat('h', 16385) + Bytes({0}),
         .error = "Max line length exceeded."},
        {.name = "login refused by the handler: 93",
         .version = 4,
         .input = Bytes({1, 0, 80, 127, 0, 0, 1}) + "mallory" + Bytes({0}),
         .auth = Auth::Refuse,
         .reply = refused,
         .error = "Invalid Login"},
        {.name = "no handler refuses every SOCKS4 request",
         .version = 4,
         .input = Bytes({1, 0, 80, 127, 0, 0, 1, 0}),
         .auth = Auth::Unassigned,
         .reply = refused,
         .error = "Invalid Login"},
        {.name = "SOCKS4 passes the hook even without NeedsAuthentication; password stays empty",
         .version = 4,
         .input = Bytes({1, 0, 80, 127, 0, 0, 1}) + "user" + Bytes({0}),
         .auth = Auth::UserSecret,
         .reply = refused,
         .error = "Invalid Login"},
    };
}

// SOCKS5 input: NMETHODS and its methods, an optional login (version 1, ULEN, name, PLEN,
// password), then VER, CMD, RSV, ATYP, address and port. The expected reply concatenates the
// method choice, the login status and any failure reply.
std::vector<ReaderCase> Socks5Cases() {
    const std::string ipv4Request = Bytes({5, 1, 0, 1, 192, 168, 1, 10, 0, 80});
    // Login subnegotiation for "user"/"secret", the only pair UserSecret accepts.
    const std::string login = Bytes({1, 4}) + "user" + Bytes({6}) + "secret";
    return {
        {.name = "no login: method 0 chosen",
         .version = 5,
         .input = Bytes({1, 0}) + ipv4Request,
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 80,
         .host = "192.168.1.10"},
        {.name = "no login: only method 2 offered, still 0 and no login read",
         .version = 5,
         .input = Bytes({1, 2}) + ipv4Request,
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 80,
         .host = "192.168.1.10"},
        {.name = "no login: NMETHODS 0",
         .version = 5,
         .input = Bytes({0}) + ipv4Request,
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 80,
         .host = "192.168.1.10"},
        {.name = "no login: the hook is not asked",
         .version = 5,
         .input = Bytes({1, 0}) + ipv4Request,
         .auth = Auth::Unassigned,
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 80,
         .host = "192.168.1.10"},
        {.name = "login accepted",
         .version = 5,
         .input = Bytes({2, 0, 2}) + login + ipv4Request,
         .needsAuthentication = true,
         .auth = Auth::UserSecret,
         .reply = Bytes({5, 2, 1, 0}),
         .command = 1,
         .port = 80,
         .host = "192.168.1.10",
         .username = "user",
         .password = "secret"},
        {.name = "login with ULEN 0 and PLEN 0",
         .version = 5,
         .input = Bytes({1, 2, 1, 0, 0}) + ipv4Request,
         .needsAuthentication = true,
         .reply = Bytes({5, 2, 1, 0}),
         .command = 1,
         .port = 80,
         .host = "192.168.1.10"},
        {.name = "login refused",
         .version = 5,
         .input = Bytes({1, 2, 1, 4}) + "user" + Bytes({5}) + "wrong",
         .needsAuthentication = true,
         .auth = Auth::UserSecret,
         .reply = Bytes({5, 2, 1, 1}),
         .error = "Invalid Login"},
        {.name = "login required, no handler: refused",
         .version = 5,
         .input = Bytes({1, 2}) + login,
         .needsAuthentication = true,
         .auth = Auth::Unassigned,
         .reply = Bytes({5, 2, 1, 1}),
         .error = "Invalid Login"},
        {.name = "login required, method 2 not offered",
         .version = 5,
         .input = Bytes({2, 0, 1}),
         .needsAuthentication = true,
         .reply = Bytes({5, 0xFF}),
         .error = "Not supported"},
        {.name = "login required, NMETHODS 0",
         .version = 5,
         .input = Bytes({0}),
         .needsAuthentication = true,
         .reply = Bytes({5, 0xFF}),
         .error = "Not supported"},
        {.name = "ATYP 3 host name",
         .version = 5,
         .input = Bytes({1, 0, 5, 1, 0, 3, 9}) + "localhost" + Bytes({0x1F, 0x90}),
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 8080,
         .host = "localhost",
         .family = Family::OfSocket},
        {.name = "ATYP 3 with L 0: empty host",
         .version = 5,
         .input = Bytes({1, 0, 5, 1, 0, 3, 0, 0, 80}),
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 80,
         .host = "",
         .family = Family::OfSocket},
        {.name = "ATYP 4: eight groups of four upper-case digits",
         .version = 5,
         .input = Bytes({1, 0, 5, 2, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0,    0,
                         0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0,    1,    0x01, 0xBB}),
         .reply = Bytes({5, 0}),
         .command = 2,
         .port = 443,
         .host = "2001:0DB8:0000:0000:0000:0000:ABCD:0001",
         .family = Family::IPv6},
        {.name = "ATYP 4 loopback",
         .version = 5,
         .input = Bytes({1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}),
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 22,
         .host = "0000:0000:0000:0000:0000:0000:0000:0001",
         .family = Family::IPv6},
        {.name = "ATYP 2 is refused with reply 8",
         .version = 5,
         .input = Bytes({1, 0, 5, 1, 0, 2}),
         .reply = Bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}),
         .error = "Wrong SOCKS5-ATYP"},
        {.name = "ATYP 0xFF is refused with reply 8",
         .version = 5,
         .input = Bytes({1, 0, 5, 1, 0, 0xFF}),
         .reply = Bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}),
         .error = "Wrong SOCKS5-ATYP"},
        {.name = "VER and RSV are not examined",
         .version = 5,
         .input = Bytes({1, 0, 9, 1, 7, 1, 127, 0, 0, 1, 0, 80}),
         .reply = Bytes({5, 0}),
         .command = 1,
         .port = 80,
         .host = "127.0.0.1"},
        {.name = "UDP ASSOCIATE is read like any command",
         .version = 5,
         .input = Bytes({1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
         .reply = Bytes({5, 0}),
         .command = 3,
         .port = 0,
         .host = "0.0.0.0"},
    };
}

// A connected loopback pair: the client's test socket and the server's non-blocking socket.
struct Pair {
    // The client end, which the test writes to and reads from.
    TestSocket client;
    // The server end, wrapped by the handler under test.
    Socket server;
};

// Connects through a short-lived listener on the requested loopback address. The accepted
// descriptor is duplicated so that the Socket owns a descriptor of its own once `accepted` and the
// listener leave scope. The descriptor is switched to non-blocking before the handler receives it.
Pair MakePair(const std::string& ip) {
    TestListener listener(ip);
    Pair pair;
    pair.client = TestSocket::Connect(ip, listener.Port());
    TestSocket accepted = listener.Accept();
    const int fd = ::dup(accepted.Fd());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    pair.server = Socket(fd);
    return pair;
}

// Installs the NeedsAuthentication flag and the hook that the row asks for.
void Configure(ReaderServer& server, const ReaderCase& c) {
    server.NeedsAuthentication = c.needsAuthentication;
    switch (c.auth) {
        case Auth::Accept:
            server.OnAuthenticate = [](TIdSocksServerContext&, bool&) {};
            break;
        case Auth::Refuse:
            server.OnAuthenticate = [](TIdSocksServerContext&, bool& ok) { ok = false; };
            break;
        case Auth::Unassigned:
            // With no hook, the SOCKS4 rows expect a refusal, while the SOCKS5 rows without a
            // login expect the hook never to be consulted.
            server.OnAuthenticate = nullptr;
            break;
        case Auth::UserSecret:
            server.OnAuthenticate = [](TIdSocksServerContext& context, bool& ok) {
                ok = context.Username() == "user" && context.Password() == "secret";
            };
            break;
    }
}

// Runs one case with the client's bytes arriving in pieces cut at `cuts`; returns a description of
// the first difference, or nothing.
std::optional<std::string> RunCase(const ReaderCase& c, const std::string& ip, const std::set<size_t>& cuts,
                                   bool byteByByte) {
    // A fresh server for every run, so no hook or flag carries over between cuts.
    ReaderServer server;
    Configure(server, c);
    Pair pair = MakePair(ip);
    // The binding is read before the socket is moved into the handler; OfSocket rows compare
    // against it later.
    const TIdSocketHandle binding = ReadBinding(pair.server.Get());
    TIdSocksServerContext context(std::make_unique<TIdTCPConnection>(
        std::make_unique<ChoppingIOHandler>(std::move(pair.server), binding, cuts, byteByByte)));

    const bool expectRequest = c.error.empty();
    // The trailer is sent only when the request should succeed; its bytes are what proves that the
    // reader stopped exactly at the end of the request.
    pair.client.Send(c.input + (expectRequest ? kTrailer : std::string()));
    pair.client.ShutdownWrite();  // a reader that wants more than it should meets the end of stream

    std::string failure;
    TIdSocksRequest request;
    // `failure` stays empty when nothing throws, so comparing it with `error` catches both an
    // unexpected success and a wrong message.
    try {
        request = c.version == 4 ? server.ReadSocks4Request(context) : server.ReadSocks5Request(context);
    } catch (const EIdException& e) {
        failure = e.what();
    }
    if (failure != c.error) return "failure \"" + failure + "\", expected \"" + c.error + "\"";

    if (expectRequest) {
        if (request.Command != c.command) return "command " + std::to_string(request.Command);
        if (request.Port != c.port) return "port " + std::to_string(request.Port);
        if (request.Host != c.host) return "host \"" + request.Host.substr(0, 80) + "\"";
        if (context.Username() != c.username) return "username \"" + context.Username().substr(0, 80) + "\"";
        if (context.Password() != c.password) return "password \"" + context.Password() + "\"";
        // OfSocket takes the binding's version, so a host-name request read over ::1 is expected
        // to report IPv6.
        const TIdIPVersion expected = c.family == Family::IPv6   ? Id_IPv6
                                      : c.family == Family::IPv4 ? Id_IPv4
                                                                 : binding.IPVersion;
        if (context.IPVersion() != expected) return "IP version " + std::to_string(context.IPVersion());
        // Nothing past the request may have been taken.
        TIdMemoryStream rest;
        // Collects whatever the reader left unread. It must equal the trailer byte for byte, so a
        // reader that consumed too much leaves a shorter remainder.
        context.Connection().ReadStream(rest, -1, true);
        if (rest.Data() != kTrailer) return "read past the request";
    }
    // Closing the server end lets the client's ReadToEnd finish, so `reply` holds every byte the
    // reader sent, failure replies included.
    context.Connection().Disconnect();
    const std::string reply = pair.client.ReadToEnd();
    if (reply != c.reply) return "reply " + Hex(reply) + ", expected " + Hex(c.reply);
    return std::nullopt;
}

// Every cut point for short inputs; for the long ones the points around the fields.
std::vector<std::set<size_t>> CutsFor(const ReaderCase& c) {
    // Counts the trailer only when it is sent. Example: "no login: method 0 chosen" has 12 input
    // bytes plus 6 trailer bytes, giving 18, so the run uses the uncut set plus cuts at 1 through
    // 17.
    const size_t size = c.input.size() + (c.error.empty() ? kTrailer.size() : 0);
    // The empty set is the run with no cut.
    std::vector<std::set<size_t>> cuts{{}};
    if (size <= 64) {
        for (size_t at = 1; at < size; ++at) cuts.push_back({at});
    } else {
        // Long rows get cuts inside the fixed header, one in the middle and some just around the
        // end of the input. Example: the 16384-byte user id gives an input of 16392 and a size of
        // 16398, so the extra cuts fall at 8199, 16390, 16391 and 16392.
        for (size_t at : {size_t{1}, size_t{6}, size_t{7}, size_t{8}, size / 2, c.input.size() - 1,
                          c.input.size() - 2, c.input.size()})
            cuts.push_back({at});
    }
    return cuts;
}

// Runs every row over IPv4 and IPv6 loopback, once for each cut set, and also byte by byte when
// the input is 64 bytes or less, which leaves out the 16 KiB rows.
void RunTable(const std::vector<ReaderCase>& cases) {
    for (const std::string ip : {"127.0.0.1", "::1"}) {
        for (const ReaderCase& c : cases) {
            for (const auto& cut : CutsFor(c)) {
                const auto difference = RunCase(c, ip, cut, false);
                // gtest evaluates the streamed message only when the expectation fails, so
                // `*difference` is read only when a difference exists.
                EXPECT_FALSE(difference) << c.name << " over " << ip << ", cut at "
                                         << (cut.empty() ? std::string("none") : std::to_string(*cut.begin()))
                                         << ": " << *difference;
                // Stops at a row's first failing cut; the remaining cuts would mostly report the
                // same fault.
                if (difference) break;
            }
            if (c.input.size() <= 64) {
                const auto difference = RunCase(c, ip, {}, true);
                EXPECT_FALSE(difference) << c.name << " over " << ip << ", byte by byte: " << *difference;
            }
        }
    }
}

}  // namespace

// SOCKS4 and 4a rows, covering the user-id and host-name limits and refused logins.
TEST(SocksReaders, Socks4AndSocks4aRequests) {
    RunTable(Socks4Cases());
}

// SOCKS5 rows, covering method choice, login subnegotiation and each address type.
TEST(SocksReaders, Socks5NegotiationLoginAndRequest) {
    RunTable(Socks5Cases());
}

// Uses an ordinary handler with no cuts; only the hook's calls are examined, not the request it
// returns.
TEST(SocksReaders, AuthenticationHookSeesTheLogin) {
    // The hook runs once, after Username and Password are set.
    ReaderServer server;
    server.NeedsAuthentication = true;
    std::vector<std::pair<std::string, std::string>> seen;
    server.OnAuthenticate = [&](TIdSocksServerContext& context, bool&) {
        seen.emplace_back(context.Username(), context.Password());
    };
    Pair pair = MakePair("127.0.0.1");
    const TIdSocketHandle binding = ReadBinding(pair.server.Get());
    TIdSocksServerContext context(std::make_unique<TIdTCPConnection>(
        std::make_unique<TIdIOHandlerSocket>(std::move(pair.server), binding)));
    pair.client.Send(Bytes({1, 2, 1, 2}) + "me" + Bytes({3}) + "pw!" + Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 1}));
    server.ReadSocks5Request(context);
    // Exactly one call: the hook must not run twice, and it must run even when it leaves `ok`
    // untouched.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "me");
    EXPECT_EQ(seen[0].second, "pw!");
}
