// What the HTTP proxy does with clients and origins that send too much or too slowly: header
// blocks past their limits, a header bomb without end, a silent client and a slow drip, on
// loopback with raw sockets.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "Support.h"
#include "tests/runtime/AbusivePeer.h"

using proxytest::Origin;
using proxytest::Peer;
using proxytest::Proxy;

namespace {

using abusive_peer::DripUntilClosed;
using abusive_peer::SendUntilRefused;

constexpr size_t kMaxLines = TIdHTTPProxyServer::kMaxHeaderLines;
constexpr size_t kMaxBytes = TIdHTTPProxyServer::kMaxHeaderBytes;

// `count` header lines of `length` bytes each, line ends included.
std::string HeaderLines(size_t count, size_t length) {
    std::string line = "X-Filler: " + std::string(length - 12, 'a') + "\r\n";
    std::string block;
    for (size_t i = 0; i < count; ++i) block += line;
    return block;
}

TEST(HttpBounds, RequestHeaderBlockPastItsLimitIsAnswered431) {
    int originConnections = 0;
    Origin origin([&](Peer& peer) {
        ++originConnections;
        Origin::ReadRequest(peer);
        peer.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Proxy proxy;
    const std::string requestLine =
        "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\n";
    const std::string kTooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n";
    struct Case {
        const char* comment;
        std::string headers;
        bool forwarded;
    };
    const Case cases[] = {
        {"as many lines as allowed", HeaderLines(kMaxLines, 40) + "\r\n", true},
        {"one line more", HeaderLines(kMaxLines + 1, 40), false},
        {"exactly the byte limit", HeaderLines(kMaxBytes / 1024, 1024) + "\r\n", true},
        {"one byte more", HeaderLines(kMaxBytes / 1024 - 1, 1024) + HeaderLines(1, 1025), false},
        {"the limit reached inside a line", HeaderLines(kMaxBytes / 4096, 4096) + "X: b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        Peer client = proxy.Connect();
        client.Send(requestLine + c.headers);
        const std::string answer = client.ReadToEnd();
        if (c.forwarded) {
            EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
        } else {
            EXPECT_EQ(answer, kTooLarge);
        }
    }
    EXPECT_EQ(origin.Finish(), "");
    EXPECT_EQ(originConnections, 2);
}

TEST(HttpBounds, EndlessRequestHeaderBlockIsCutOff) {
    // The bomb of the field: a request line, then header lines for ever. The proxy must close the
    // connection long before the client runs out of lines, so sending stops with a refusal.
    Proxy proxy;
    for (const char* method : {"GET http://127.0.0.1:9/ HTTP/1.1\r\n", "CONNECT 127.0.0.1:9 HTTP/1.1\r\n"}) {
        SCOPED_TRACE(method);
        Peer client = proxy.Connect();
        const size_t limit = 64u << 20;
        const long long sent =
            SendUntilRefused(client.Fd(), method, "X-Bomb: " + std::string(1000, 'b') + "\r\n", limit,
                             proxytest::kGuardMs / 1000);
        ASSERT_GE(sent, 0) << "the proxy stopped reading without closing";
        EXPECT_LT(static_cast<size_t>(sent), limit);
    }
}

TEST(HttpBounds, ResponseHeaderBlockPastItsLimitIsAnswered502) {
    struct Case {
        const char* comment;
        std::string response;
        bool relayed;
    };
    const Case cases[] = {
        {"as many lines as allowed",
         "HTTP/1.1 200 OK\r\n" + HeaderLines(kMaxLines - 1, 40) + "Content-Length: 2\r\n\r\nok", true},
        {"one line more", "HTTP/1.1 200 OK\r\n" + HeaderLines(kMaxLines + 1, 40) + "\r\nok", false},
        {"one byte more", "HTTP/1.1 200 OK\r\n" + HeaderLines(kMaxBytes / 1024, 1024) + "X: 1\r\n\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        Origin origin([&](Peer& peer) {
            Origin::ReadRequest(peer);
            peer.Send(c.response);
        });
        Proxy proxy;
        Peer client = proxy.Connect();
        client.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\n\r\n");
        const std::string answer = client.ReadToEnd();
        if (c.relayed) {
            EXPECT_EQ(answer, c.response);
        } else {
            EXPECT_EQ(answer, "HTTP/1.0 502 Bad Gateway\r\n\r\n");
        }
        EXPECT_EQ(origin.Finish(), "");
    }
}

TEST(HttpBounds, SilentAndDrippingClientsAreClosedAfterTheRequestHeadTimeout) {
    Proxy proxy(tmStreaming, [](TIdHTTPProxyServer& server) { server.RequestHeadTimeout = 300; });
    {
        // Says nothing at all.
        Peer client = proxy.Connect();
        EXPECT_TRUE(client.AtEnd());
    }
    const std::string request =
        "GET http://127.0.0.1:9/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: 1\r\n\r\n";
    {
        // One byte per 100 ms: the request line alone would take 3.5 s.
        Peer client = proxy.Connect();
        std::string received;
        const size_t sentWhenClosed = DripUntilClosed(client.Fd(), request, 100, received);
        EXPECT_LT(sentWhenClosed, 15u);
        EXPECT_EQ(received, "");
    }
    {
        // Request line in time, header block too slow.
        Peer client = proxy.Connect();
        const size_t headerStart = request.find('\n') + 1;
        client.Send(request.substr(0, headerStart));
        std::string received;
        EXPECT_LT(DripUntilClosed(client.Fd(), request.substr(headerStart), 100, received), 15u);
        EXPECT_EQ(received, "");
    }
}

TEST(HttpBounds, TimeoutEndsWithTheHeadNotTheExchange) {
    // A response that takes longer than the head's time limit, and a tunnel that stays silent for
    // longer, both go through.
    Proxy proxy(tmStreaming, [](TIdHTTPProxyServer& server) { server.RequestHeadTimeout = 200; });
    std::string tunnelled;
    Origin origin([&](Peer& peer) {
        const std::string first = peer.ReadUntil("\r\n\r\n");
        if (first.starts_with("GET")) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 1, 500);  // an origin that thinks for a while
            peer.Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nlate");
        } else {
            tunnelled = first + peer.ReadUntil("\n");
            peer.Send("pong\n");
        }
    });
    {
        Peer client = proxy.Connect();
        client.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\n\r\n");
        const std::string answer = client.ReadToEnd();
        EXPECT_TRUE(answer.ends_with("late")) << answer;
    }
    {
        Peer client = proxy.Connect();
        client.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.ReadUntil("\r\n\r\n"),
                  "HTTP/1.0 200 Connection established\r\nProxy-agent: Indy-Proxy/1.1\r\n\r\n");
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, 500);  // silence in the tunnel, longer than the head's time limit
        client.Send("HELLO\r\n\r\nping\n");
        EXPECT_EQ(client.ReadUntil("\n"), "pong\n");
    }
    EXPECT_EQ(origin.Finish(), "");
    EXPECT_EQ(tunnelled, "HELLO\r\n\r\nping\n");
}

}  // namespace
