// Forwarding of GET, POST and HEAD end to end on loopback: a raw client or curl, the proxy, and
// an origin server of the test's own. Every case runs in both transfer modes unless it is about
// one of them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Support.h"

using proxytest::BinaryData;
using proxytest::Origin;
using proxytest::Peer;
using proxytest::Proxy;
using proxytest::ReceivedRequest;

namespace {

// Replaces every "%p" with the port.
std::string WithPort(std::string text, uint16_t port) {
    for (size_t at; (at = text.find("%p")) != std::string::npos;) text.replace(at, 2, std::to_string(port));
    return text;
}

// Sends a whole exchange and returns everything the proxy wrote back before closing.
std::string Exchange(const Proxy& proxy, const std::string& request) {
    Peer client = proxy.Connect();
    client.Send(request);
    return client.ReadToEnd();
}

class HttpForwarding : public ::testing::TestWithParam<TIdHTTPProxyTransferMode> {
  protected:
    bool Streaming() const { return GetParam() == tmStreaming; }
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpForwarding, ::testing::Values(tmStreaming, tmFullDocument),
                         [](const auto& info) {
                             return info.param == tmStreaming ? "Streaming" : "FullDocument";
                         });

TEST_P(HttpForwarding, RequestLineIsRewrittenAndHeadersPassUnchanged) {
    struct Case {
        const char* requestLine;  // %p: the origin's port
        const char* sentOn;
    };
    const Case cases[] = {
        {"GET http://127.0.0.1:%p/a/b?x=1#top HTTP/1.1", "GET /a/b?x=1 HTTP/1.0"},
        {"GET http://127.0.0.1:%p HTTP/1.1", "GET / HTTP/1.0"},
        {"GET http://127.0.0.1:%p?x HTTP/1.1", "GET /?x HTTP/1.0"},
        {"get http://127.0.0.1:%p/lower HTTP/1.1", "GET /lower HTTP/1.0"},
        {"GET  http://127.0.0.1:%p/two-blanks  HTTP/1.1", "GET /two-blanks HTTP/1.0"},
        {"GET http://127.0.0.1:%p/no-version", "GET /no-version HTTP/1.0"},
        {"GET http://user:secret@127.0.0.1:%p/x HTTP/1.1", "GET /x HTTP/1.0"},
        {"GET https://127.0.0.1:%p/plain HTTP/1.1", "GET /plain HTTP/1.0"},
        {"GET HTTP://127.0.0.1:%p/p?a=/b HTTP/1.1", "GET /p?a=/b HTTP/1.0"},
        {"GET http://127.0.0.1:%p/p#f?x HTTP/1.1", "GET /p#f?x HTTP/1.0"},
        {"GET http://127.0.0.1:%p/a\\b HTTP/1.1", "GET /a/b HTTP/1.0"},
        {"GET http://127.0.0.1:%p/caf\xC3\xA9 HTTP/1.1", "GET /caf?? HTTP/1.0"},
        {"HEAD http://127.0.0.1:%p/h HTTP/1.0", "HEAD /h HTTP/1.0"},
        {"Head http://127.0.0.1:%p/h HTTP/1.0", "HEAD /h HTTP/1.0"},
    };
    // In order and letter case; folded lines stay the lines they were; a high byte becomes "?".
    const std::string headers =
        "Host: 127.0.0.1\r\nX-MiXeD-Case:  keep  \r\nX-Folded: one\r\n two\r\n\tthree\r\n"
        "Proxy-Connection: keep-alive\r\nX-High: \xFF\r\nno colon at all\r\n\r\n";
    const std::string headersSentOn =
        "Host: 127.0.0.1\r\nX-MiXeD-Case:  keep  \r\nX-Folded: one\r\n two\r\n\tthree\r\n"
        "Proxy-Connection: keep-alive\r\nX-High: ?\r\nno colon at all\r\n\r\n";
    const std::string response = "HTTP/1.1 299 Odd Status\r\nX-Back: \x01 Raw\r\nContent-Length: 2\r\n\r\nok";

    std::vector<std::string> received;
    Origin origin([&](Peer& peer) {
        received.push_back(Origin::ReadRequest(peer).head);
        peer.Send(response);
    });
    Proxy proxy(GetParam());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestLine);
        const std::string reply = Exchange(proxy, WithPort(c.requestLine, origin.Port()) + "\r\n" + headers);
        const bool head = std::string(c.sentOn).starts_with("HEAD");
        EXPECT_EQ(reply, head ? response.substr(0, response.size() - 2) : response);
    }
    EXPECT_EQ(origin.Finish(), "");
    ASSERT_EQ(received.size(), std::size(cases));
    for (size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i], std::string(cases[i].sentOn) + "\r\n" + headersSentOn) << cases[i].requestLine;
    }
}

TEST_P(HttpForwarding, BodiesArriveByteForByte) {
    const std::string large = BinaryData(3 * 1024 * 1024 + 17);
    const std::string small = BinaryData(1000, 7);
    struct Case {
        const char* comment;
        std::string requestHead;  // %p: the origin's port; %n: the body's size
        std::string requestBody;
        std::string responseHead;
        std::string responseBody;
        bool closeAfterResponse;  // the origin marks the end of the body by closing
        std::string bodyTheOriginGets;
    };
    const Case cases[] = {
        {"response with Content-Length", "GET http://127.0.0.1:%p/big HTTP/1.1\r\nHost: h\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n", large, false, ""},
        {"response without Content-Length, ended by the close", "GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n",
         "", "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", large, true, ""},
        {"empty Content-Length counts as absent", "GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n", "",
         "HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", small, true, ""},
        {"POST body by Content-Length",
         "POST http://127.0.0.1:%p/api?q=1 HTTP/1.1\r\nContent-Length: %n\r\n\r\n", large,
         "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\n", "done", false, large},
        {"lower-case content-length", "POST http://127.0.0.1:%p/ HTTP/1.1\r\ncontent-length: 3\r\n\r\n",
         "abc", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", "xyz", false, "abc"},
        {"first Content-Length wins",
         "POST http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n", "ab",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\n", "x", false, "ab"},
        {"Content-Length 0 on both sides", "POST http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        ReceivedRequest got;
        Origin origin([&](Peer& peer) {
            got = Origin::ReadRequest(peer);
            peer.Send(c.responseHead + c.responseBody);
            if (c.closeAfterResponse) return;
            // Holding the connection shows that the proxy needs no close to end a sized body.
            EXPECT_TRUE(peer.AtEnd());
        });
        Proxy proxy(GetParam());
        std::string head = WithPort(c.requestHead, origin.Port());
        if (const size_t at = head.find("%n"); at != std::string::npos) {
            head.replace(at, 2, std::to_string(c.requestBody.size()));
        }
        // Head and body in one send: body bytes that came with the header block are relayed too.
        const std::string reply = Exchange(proxy, head + c.requestBody);
        EXPECT_TRUE(reply == c.responseHead + c.responseBody) << "got " << reply.size() << " bytes";
        EXPECT_EQ(origin.Finish(), "");
        EXPECT_TRUE(got.body == c.bodyTheOriginGets) << "origin got " << got.body.size() << " bytes";
    }
}

TEST_P(HttpForwarding, RequestSplitAnywhereArrivesWhole) {
    std::vector<std::string> received;
    Origin origin([&](Peer& peer) {
        const ReceivedRequest request = Origin::ReadRequest(peer);
        received.push_back(request.head + request.body);
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Proxy proxy(GetParam());
    const std::string request = WithPort(
        "POST http://127.0.0.1:%p/s HTTP/1.1\r\nHost: h\r\nX-F: a\r\n b\r\nContent-Length: 5\r\n\r\nhello",
        origin.Port());
    const std::string expected =
        "POST /s HTTP/1.0\r\nHost: h\r\nX-F: a\r\n b\r\nContent-Length: 5\r\n\r\nhello";
    for (size_t split = 1; split < request.size(); ++split) {
        Peer client = proxy.Connect();
        client.Send(request.substr(0, split));
        client.Send(request.substr(split));
        EXPECT_EQ(client.ReadToEnd(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            << "split at " << split;
    }
    EXPECT_EQ(origin.Finish(), "");
    ASSERT_EQ(received.size(), request.size() - 1);
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], expected) << "split at " << i + 1;
}

TEST_P(HttpForwarding, ResponsesWithoutBodyAreRelayedAtOnce) {
    // The origin announces a body but keeps the connection open and sends none: the proxy must
    // end the exchange after the header block, or the client would wait for the origin's close.
    struct Case {
        const char* method;
        const char* responseHead;
    };
    const Case cases[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"},
        {"HEAD", "HTTP/1.1 200 OK\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 1234\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"POST", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"},
        {"GET", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
        {"GET", "HTTP/1.1 199 Whatever\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.responseHead);
        Origin origin([&](Peer& peer) {
            Origin::ReadRequest(peer);
            peer.Send(c.responseHead);
            EXPECT_TRUE(peer.AtEnd());  // the proxy closes; no body is ever sent
        });
        Proxy proxy(GetParam());
        const std::string line =
            std::string(c.method) + WithPort(" http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n", origin.Port());
        EXPECT_EQ(Exchange(proxy, line), c.responseHead);
        EXPECT_EQ(origin.Finish(), "");
    }
}

TEST_P(HttpForwarding, OtherStatusesKeepTheirBody) {
    for (const char* status : {"200 OK", "205 Reset Content", "404 Not Found", "1000 Odd", "abc"}) {
        SCOPED_TRACE(status);
        const std::string response = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 3\r\n\r\nabc";
        Origin origin([&](Peer& peer) {
            Origin::ReadRequest(peer);
            peer.Send(response + "trailing bytes are not read");
            EXPECT_TRUE(peer.AtEnd());
        });
        Proxy proxy(GetParam());
        EXPECT_EQ(Exchange(proxy, WithPort("GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n", origin.Port())),
                  response);
        EXPECT_EQ(origin.Finish(), "");
    }
}

TEST_P(HttpForwarding, InvalidContentLengthIsRefused) {
    struct Case {
        const char* comment;
        std::string request;   // %p: the origin's port
        std::string response;  // what the origin answers, if it is asked
        std::string reply;     // what the client gets
        bool originReadsRequest;
    };
    const Case cases[] = {
        {"request: not a number", "POST http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "",
         "HTTP/1.0 400 Bad Request\r\n\r\n", false},
        {"request: negative", "POST http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "",
         "HTTP/1.0 400 Bad Request\r\n\r\n", false},
        {"request: GET too", "GET http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "",
         "HTTP/1.0 400 Bad Request\r\n\r\n", false},
        {"request: too large for 64 bits",
         "POST http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "",
         "HTTP/1.0 400 Bad Request\r\n\r\n", false},
        {"response: not a number", "GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nbody", "HTTP/1.0 502 Bad Gateway\r\n\r\n", true},
        {"response: negative", "GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 502 Bad Gateway\r\n\r\n", true},
        {"response of a HEAD", "HEAD http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", "HTTP/1.0 502 Bad Gateway\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        std::string originGot;
        Origin origin([&](Peer& peer) {
            if (c.originReadsRequest) {
                Origin::ReadRequest(peer);
                peer.Send(c.response);
            }
            originGot = peer.ReadToEnd();
        });
        Proxy proxy(GetParam());
        EXPECT_EQ(Exchange(proxy, WithPort(c.request, origin.Port())), c.reply);
        EXPECT_EQ(origin.Finish(), "");
        EXPECT_EQ(originGot, "");  // a refused request sends nothing on
        EXPECT_EQ(origin.Connections(), 1);
    }
}

TEST_P(HttpForwarding, RequestWithoutContentLengthHasNoBody) {
    std::string originGot;
    Origin origin([&](Peer& peer) {
        originGot = peer.ReadUntil("\r\n\r\n");
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        originGot += peer.ReadToEnd();
    });
    Proxy proxy(GetParam());
    Peer client = proxy.Connect();
    client.Send(
        WithPort("POST http://127.0.0.1:%p/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", origin.Port()));
    client.Send("5\r\nhello\r\n0\r\n\r\n");
    client.ReadToEnd();  // whether the reply survives the close depends on what was unread
    EXPECT_EQ(origin.Finish(), "");
    EXPECT_EQ(originGot, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST_P(HttpForwarding, FailuresCloseWithNothingWritten) {
    uint16_t closedPort;
    {
        proxytest::Listener listener;  // bound, then closed: nothing listens there afterwards
        closedPort = listener.Port();
    }
    struct Case {
        const char* comment;
        std::string input;
        // What the origin does before closing; the client then gets `reply` and the close.
        std::string originSends;
        std::string reply;
    };
    const std::string streamedPart = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello";
    const Case cases[] = {
        {"origin refuses", WithPort("GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n", closedPort), "", ""},
        {"host does not resolve", "GET http://no-such-host.invalid/ HTTP/1.1\r\n\r\n", "", ""},
        {"origin closes before its header block ends", "GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", ""},
        {"origin closes without a word", "GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n", "", ""},
        // A streamed body has its header block on the way before the shortfall shows.
        {"origin closes before the body announced", "GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n", streamedPart,
         Streaming() ? streamedPart : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        Origin origin([&](Peer& peer) {
            Origin::ReadRequest(peer);
            peer.Send(c.originSends);
        });
        Proxy proxy(GetParam());
        EXPECT_EQ(Exchange(proxy, WithPort(c.input, origin.Port())), c.reply);
        EXPECT_EQ(origin.Finish(), "");
    }

    // The client goes away in the middle of its body: the origin sees the close too.
    Origin origin([&](Peer& peer) { peer.ReadToEnd(); });
    Proxy proxy(GetParam());
    Peer client = proxy.Connect();
    client.Send(WithPort("POST http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part",
                         origin.Port()));
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(origin.Finish(), "");
}

TEST(HttpForwardingStreaming, ResponseFlowsBeforeTheBodyIsComplete) {
    // The origin sends the header block and the first part of the body, then waits until the
    // client has seen them: a proxy that held the body back would never let it go on.
    const std::string body = BinaryData(1024 * 1024);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::mutex mutex;
    std::condition_variable changed;
    bool clientSawFirstPart = false;
    Origin origin([&](Peer& peer) {
        Origin::ReadRequest(peer);
        peer.Send(head + body.substr(0, 1000));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(proxytest::kGuardMs),
                                     [&] { return clientSawFirstPart; }));
        lock.unlock();
        peer.Send(body.substr(1000));
    });
    Proxy proxy(tmStreaming);
    Peer client = proxy.Connect();
    client.Send(WithPort("GET http://127.0.0.1:%p/ HTTP/1.1\r\n\r\n", origin.Port()));
    EXPECT_EQ(client.ReadExactly(head.size() + 1000), head + body.substr(0, 1000));
    {
        std::lock_guard lock(mutex);
        clientSawFirstPart = true;
    }
    changed.notify_all();
    EXPECT_TRUE(client.ReadToEnd() == body.substr(1000));
    EXPECT_EQ(origin.Finish(), "");
}

TEST(HttpForwardingEvents, HandlersSeeAndChangeTheExchange) {
    ReceivedRequest got;
    Origin origin([&](Peer& peer) {
        got = Origin::ReadRequest(peer);
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld");
    });
    std::vector<std::string> log;
    Proxy proxy(tmFullDocument, [&](TIdHTTPProxyServer& server) {
        server.OnHTTPBeforeCommand = [&](TIdHTTPProxyServerContext& context) {
            log.push_back("before " + context.Command + " " + context.Target + " " + context.Document);
            EXPECT_EQ(context.TransferSource, tsClient);
            EXPECT_EQ(context.TransferMode, tmFullDocument);
            // Send the request somewhere else, with another path and one more header.
            context.OutboundClient->Host = "127.0.0.1";
            context.OutboundClient->Port = origin.Port();
            context.Document = "/elsewhere";
            context.Headers.Add("X-Added: 1");
        };
        server.OnHTTPResponse = [&](TIdHTTPProxyServerContext& context) {
            log.push_back("response " + context.Headers[0]);
            EXPECT_EQ(context.TransferSource, tsServer);
        };
        server.OnHTTPDocument = [&](TIdHTTPProxyServerContext& context,
                                    std::unique_ptr<TIdMemoryStream>& body) {
            log.push_back("document " + body->Data());
            if (context.TransferSource == tsServer) {
                auto replacement = std::make_unique<TIdMemoryStream>();
                replacement->Data() = "WORLD";
                body = std::move(replacement);
            }
        };
    });
    const std::string reply =
        Exchange(proxy, "POST http://unused.invalid:1/orig?q HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWORLD");
    EXPECT_EQ(got.head, "POST /elsewhere HTTP/1.0\r\nContent-Length: 5\r\nX-Added: 1\r\n\r\n");
    EXPECT_EQ(got.body, "hello");
    const std::vector<std::string> expected{"before POST http://unused.invalid:1/orig?q /orig?q",
                                            "document hello", "response HTTP/1.1 200 OK", "document world"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(origin.Finish(), "");
}

TEST(HttpForwardingEvents, DocumentEventIsForFullDocumentsOnly) {
    Origin origin([&](Peer& peer) {
        Origin::ReadRequest(peer);
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    int documents = 0;
    Proxy proxy(tmStreaming, [&](TIdHTTPProxyServer& server) {
        server.OnHTTPDocument = [&](TIdHTTPProxyServerContext&, std::unique_ptr<TIdMemoryStream>&) {
            ++documents;
        };
    });
    EXPECT_EQ(Exchange(proxy, WithPort("POST http://127.0.0.1:%p/ HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
                                       origin.Port())),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(documents, 0);
    EXPECT_EQ(origin.Finish(), "");
}

}  // namespace
