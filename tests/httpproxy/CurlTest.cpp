// Real clients through the proxy: curl forwarding through it (-x) and tunnelling through it
// (-p -x), to an origin of the test's own and to a local TLS server (openssl s_server).

#include <gtest/gtest.h>

#include <string>

#include "Support.h"

using proxytest::BinaryData;
using proxytest::Child;
using proxytest::Origin;
using proxytest::Peer;
using proxytest::Proxy;
using proxytest::ReceivedRequest;
using proxytest::RunCurl;
using proxytest::TempDir;

namespace {

// The value for curl's -x: the proxy on its loopback port.
std::string ProxyOption(const Proxy& proxy) {
    return "http://127.0.0.1:" + std::to_string(proxy.Port());
}
std::string OriginUrl(const Origin& origin, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(origin.Port()) + path;
}

// Each TEST_P below runs once for each transfer mode listed in the instantiation.
class HttpCurlForwarding : public ::testing::TestWithParam<TIdHTTPProxyTransferMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, HttpCurlForwarding, ::testing::Values(tmStreaming, tmFullDocument),
                         [](const auto& info) {
                             // Gives the test names a readable suffix; any mode other than
                             // tmStreaming is labelled FullDocument.
                             return info.param == tmStreaming ? "Streaming" : "FullDocument";
                         });

TEST_P(HttpCurlForwarding, GetPostHead) {
    TempDir dir;
    // A download of 1048577 bytes and an upload of 1572864 bytes, both larger than one mebibyte.
    const std::string download = BinaryData(1024 * 1024 + 1, 11);
    const std::string upload = BinaryData(1536 * 1024, 12);
    const std::string uploadFile = dir.Write("upload.bin", upload);

    struct Case {
        const char* comment;
        std::vector<std::string> curlArgs;  // besides -x and the output options
        std::string path;
        std::string response;  // what the origin sends
        bool originCloses;     // the response ends with the origin's close
        std::string expectedRequestLine;
        std::string expectedBody;    // what curl writes out
        std::string expectedUpload;  // the request body the origin gets
    };
    // For the first case this announces Content-Length: 1048577, so curl's output ends after that
    // many body bytes.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n";
    // Whatever version curl uses, the origin is expected to get an origin-form request line with
    // HTTP/1.0. The HEAD case expects the headers as output because -I writes them there, with no
    // body despite Content-Length 123456. The 304 case announces 99 bytes but expects none.
    const Case cases[] = {
        {"GET with Content-Length",
         {},
         "/file?x=1",
         head + download,
         false,
         "GET /file?x=1 HTTP/1.0",
         download,
         ""},
        {"GET ended by the close",
         {},
         "/stream",
         "HTTP/1.0 200 OK\r\n\r\n" + download,
         true,
         "GET /stream HTTP/1.0",
         download,
         ""},
        {"POST",
         {"--data-binary", "@" + uploadFile},
         "/up",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false,
         "POST /up HTTP/1.0",
         "ok",
         upload},
        {"HEAD with a large Content-Length",
         {"-I"},
         "/h",
         "HTTP/1.1 200 OK\r\nContent-Length: 123456\r\n\r\n",
         false,
         "HEAD /h HTTP/1.0",
         "HTTP/1.1 200 OK\r\nContent-Length: 123456\r\n\r\n",
         ""},
        {"conditional GET answered 304",
         {"-H", "If-None-Match: \"v1\""},
         "/c",
         "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 99\r\n\r\n",
         false,
         "GET /c HTTP/1.0",
         "",
         ""},
        {"204 No Content", {}, "/n", "HTTP/1.1 204 No Content\r\n\r\n", false, "GET /n HTTP/1.0", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        ReceivedRequest got;
        // A fresh origin for each case; `got` is filled on the origin's thread and read only after
        // Finish.
        Origin origin([&](Peer& peer) {
            got = Origin::ReadRequest(peer);
            peer.Send(c.response);
            // Without this wait the origin would close at once, and the response would not have to
            // be delimited by its headers.
            if (!c.originCloses) peer.AtEnd();  // a keep-alive origin: waits for the proxy to close
        });
        // A new proxy for each case, in the mode under test.
        Proxy proxy(GetParam());
        std::vector<std::string> args{"--max-time", "60", "-x", ProxyOption(proxy), "-o", dir.File("out")};
        args.insert(args.end(), c.curlArgs.begin(), c.curlArgs.end());
        args.push_back(OriginUrl(origin, c.path));
        // Removes the previous case's output, so a curl run that writes nothing cannot pass with
        // an old file.
        std::remove(dir.File("out").c_str());
        EXPECT_EQ(RunCurl(args), 0);
        EXPECT_EQ(origin.Finish(), "");
        const std::string out = dir.Read("out");
        // Compared with == so that a mismatch reports only the size, not a megabyte of data.
        EXPECT_TRUE(out == c.expectedBody) << "curl wrote " << out.size() << " bytes";
        EXPECT_TRUE(got.head.starts_with(c.expectedRequestLine + "\r\n")) << got.head;
        // curl's own proxy header reaches the origin as it was written.
        EXPECT_NE(got.head.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos) << got.head;
        EXPECT_TRUE(got.body == c.expectedUpload) << "origin got " << got.body.size() << " bytes";
    }
}

// With -p curl sends CONNECT first and then speaks to the origin through the tunnel.
TEST(HttpCurlTunnel, ToAnOriginOfOurOwn) {
    const std::string body = BinaryData(1024 * 1024, 21);
    ReceivedRequest got;
    Origin origin([&](Peer& peer) {
        got = Origin::ReadRequest(peer);
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // Keeps the connection open until the proxy closes it, so the body must end by its
        // Content-Length.
        peer.AtEnd();
    });
    Proxy proxy;
    TempDir dir;
    EXPECT_EQ(RunCurl({"--max-time", "60", "-p", "-x", ProxyOption(proxy), "-o", dir.File("out"),
                       OriginUrl(origin, "/through?tunnel")}),
              0);
    EXPECT_EQ(origin.Finish(), "");
    EXPECT_TRUE(dir.Read("out") == body);
    // Through a tunnel curl talks to the origin directly: origin-form request, HTTP/1.1.
    EXPECT_TRUE(got.head.starts_with("GET /through?tunnel HTTP/1.1\r\n")) << got.head;
}

TEST(HttpCurlTunnel, ToATLSServer) {
    TempDir dir;
    // Makes a self-signed EC key and certificate for localhost; -nodes leaves the key unencrypted,
    // so s_server starts without asking for a passphrase.
    ASSERT_EQ(Child({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", dir.File("key.pem"), "-out",
                     dir.File("cert.pem")})
                  .Wait(),
              0);
    const std::string file = BinaryData(1024 * 1024 + 7, 22);
    dir.Write("file.bin", file);
    // Port 0 lets the server pick a free port. -WWW serves files from the working directory
    // dir.Path(), and -naccept 1 ends the server after one connection.
    Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", dir.File("cert.pem"), "-key",
                  dir.File("key.pem"), "-WWW", "-naccept", "1"},
                 dir.Path());
    const std::string accept = server.WaitForLine("ACCEPT ");
    // The chosen port is the text after the last colon of the ACCEPT line.
    const std::string port = accept.substr(accept.rfind(':') + 1);

    Proxy proxy;
    std::string headers;
    // -k accepts the self-signed certificate; -D - sends the received headers to standard output,
    // which is captured in `headers`.
    EXPECT_EQ(RunCurl({"--max-time", "60", "-k", "-p", "-x", ProxyOption(proxy), "-o", dir.File("out"), "-D",
                       "-", "https://127.0.0.1:" + port + "/file.bin"},
                      &headers),
              0);
    EXPECT_TRUE(dir.Read("out") == file) << headers;
    // curl shows the proxy's answer to CONNECT among the headers.
    EXPECT_NE(headers.find("HTTP/1.0 200 Connection established\r\nProxy-agent: Indy-Proxy/1.1\r\n\r\n"),
              std::string::npos)
        << headers;
}

}  // namespace
