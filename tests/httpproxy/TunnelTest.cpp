// The CONNECT tunnel end to end on loopback: a raw client, the proxy and a target of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Support.h"

using proxytest::BinaryData;
using proxytest::Origin;
using proxytest::Peer;
using proxytest::Proxy;

namespace {

const std::string kEstablished = "HTTP/1.0 200 Connection established\r\nProxy-agent: Indy-Proxy/1.1\r\n\r\n";

std::string ConnectLine(uint16_t port) {
    return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n";
}

TEST(HttpTunnel, EstablishedThenBytesBothWays) {
    const std::string up = BinaryData(2 * 1024 * 1024 + 3, 1);
    const std::string down = BinaryData(3 * 1024 * 1024 + 5, 2);
    std::string targetGot;
    Origin target([&](Peer& peer) {
        // Send and receive at the same time: neither side waits for the other to finish.
        std::thread sender([&] { peer.Send(down); });
        targetGot = peer.ReadExactly(up.size());
        sender.join();
        EXPECT_TRUE(peer.AtEnd());
    });
    Proxy proxy;
    Peer client = proxy.Connect();
    client.Send(ConnectLine(target.Port()) + "Host: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    std::thread sender([&] { client.Send(up); });
    const std::string clientGot = client.ReadExactly(down.size());
    sender.join();
    client.Close();
    EXPECT_EQ(target.Finish(), "");
    EXPECT_TRUE(clientGot == down);
    EXPECT_TRUE(targetGot == up);
}

TEST(HttpTunnel, BytesThatCameWithTheHeaderBlockGoFirst) {
    std::string targetGot;
    Origin target([&](Peer& peer) { targetGot = peer.ReadToEnd(); });
    Proxy proxy;
    Peer client = proxy.Connect();
    // One send: request line, header block and the first tunnel bytes. The header lines stay
    // with the proxy.
    client.Send(ConnectLine(target.Port()) + "Host: x\r\n\r\nEARLY");
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    client.Send("+LATE");
    client.ShutdownSend();
    EXPECT_TRUE(client.AtEnd());
    EXPECT_EQ(target.Finish(), "");
    EXPECT_EQ(targetGot, "EARLY+LATE");
}

TEST(HttpTunnel, HalfClosedByTheClient) {
    // The client finishes sending first; the target answers only after it has seen the end.
    const std::string answer = BinaryData(200 * 1024, 3);
    Origin target([&](Peer& peer) {
        EXPECT_EQ(peer.ReadToEnd(), "question");
        peer.Send(answer);
    });
    Proxy proxy;
    Peer client = proxy.Connect();
    client.Send(ConnectLine(target.Port()) + "\r\n");
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    client.Send("question");
    client.ShutdownSend();
    EXPECT_TRUE(client.ReadToEnd() == answer);
    EXPECT_EQ(target.Finish(), "");
}

TEST(HttpTunnel, HalfClosedByTheTarget) {
    // The target says its last word and stops sending; the client still gets its say.
    std::string targetGot;
    Origin target([&](Peer& peer) {
        peer.Send("last words");
        peer.ShutdownSend();
        targetGot = peer.ReadToEnd();
    });
    Proxy proxy;
    Peer client = proxy.Connect();
    client.Send(ConnectLine(target.Port()) + "\r\n");
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    EXPECT_EQ(client.ReadToEnd(), "last words");
    client.Send("still heard");
    client.ShutdownSend();
    EXPECT_EQ(target.Finish(), "");
    EXPECT_EQ(targetGot, "still heard");
}

TEST(HttpTunnel, TargetClosingFirstDeliversItsLastBytes) {
    const std::string farewell = BinaryData(100 * 1024, 4);
    Origin target([&](Peer& peer) { peer.Send(farewell); });  // and closes
    Proxy proxy;
    Peer client = proxy.Connect();
    client.Send(ConnectLine(target.Port()) + "\r\n");
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    EXPECT_TRUE(client.ReadToEnd() == farewell);
    EXPECT_EQ(target.Finish(), "");
}

TEST(HttpTunnel, TargetsThatDoNotConnectGetNothing) {
    uint16_t closedPort;
    {
        proxytest::Listener listener;
        closedPort = listener.Port();
    }
    Origin target([&](Peer&) { ADD_FAILURE() << "the target was contacted"; });
    const std::string open = std::to_string(target.Port());
    const std::string cases[] = {
        "CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n",  // refused
        "CONNECT [::1]:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n",      // IPv6 literal, refused
        "CONNECT :" + open + " HTTP/1.1\r\n\r\n",                                 // no host
        "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n",                                   // port 0
        "CONNECT no-such-host.invalid:" + open + " HTTP/1.1\r\n\r\n",
        "CONNECT 127.0.0.1:" + open + " HTTP/1.1\r\nHost: x\r\n",  // closed inside the header block
    };
    Proxy proxy;
    for (const auto& request : cases) {
        SCOPED_TRACE(request);
        Peer client = proxy.Connect();
        client.Send(request);
        client.ShutdownSend();
        EXPECT_EQ(client.ReadToEnd(), "");
    }
    EXPECT_EQ(target.Finish(), "");
    EXPECT_EQ(target.Connections(), 0);
}

TEST(HttpTunnel, TargetSyntax) {
    // Lower-case method, extra blanks, no version: all reach the target on the port given.
    for (const char* format :
         {"connect 127.0.0.1:%s HTTP/1.1", "CONNECT  127.0.0.1:%s  HTTP/1.1", "CONNECT 127.0.0.1:%s"}) {
        SCOPED_TRACE(format);
        Origin target([&](Peer& peer) { peer.Send("hi"); });
        Proxy proxy;
        std::string line = format;
        line.replace(line.find("%s"), 2, std::to_string(target.Port()));
        Peer client = proxy.Connect();
        client.Send(line + "\r\n\r\n");
        EXPECT_EQ(client.ReadToEnd(), kEstablished + "hi");
        EXPECT_EQ(target.Finish(), "");
    }
}

TEST(HttpTunnel, StoppingTheServerEndsAnIdleTunnel) {
    Origin target([&](Peer& peer) { peer.ReadToEnd(); });
    auto proxy = std::make_unique<Proxy>();
    Peer client = proxy->Connect();
    client.Send(ConnectLine(target.Port()) + "\r\n");
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    proxy->server.SetActive(false);  // returns once the tunnel's thread has ended
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(target.Finish(), "");
}

}  // namespace
