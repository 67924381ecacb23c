#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "companion/Feedback.h"
#include "companion/PostForm.h"
#include "tests/companion/LocalServer.h"
#include "tests/platform/TestSupport.h"

namespace {

using testsupport::LocalServer;
using testsupport::TReply;

const TPostFormOptions kQuick{2000, 2000, {}};

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(PostFormTest, SendsTheFieldsAsAFormInOrder) {
    LocalServer server(testsupport::Always("reply body\r\n"));
    const std::vector<TFormField> fields = {{"cmd", "check"},
                                            {"appname", "QUENDRA - Proxy Server"},
                                            {"text", "a&b=c+d%e/f?g\r\nÄ€😀"},
                                            {"empty", ""}};
    EXPECT_EQ(PostForm("http://" + server.HostPort() + "/php/check2.php", fields, kQuick), "reply body\r\n");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Path, "/php/check2.php");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(request.HasHeader("Expect"));
    EXPECT_EQ(request.Body,
              "cmd=check&appname=QUENDRA+-+Proxy+Server&text=a%26b%3Dc%2Bd%25e%2Ff%3Fg%0D%0A%C3%84%E2%82%AC%"
              "F0%9F%98%80"
              "&empty=");
    const std::vector<std::pair<std::string, std::string>> decoded = {{"cmd", "check"},
                                                                      {"appname", "QUENDRA - Proxy Server"},
                                                                      {"text", "a&b=c+d%e/f?g\r\nÄ€😀"},
                                                                      {"empty", ""}};
    EXPECT_EQ(testsupport::DecodeForm(request.Body), decoded);
}

TEST(PostFormTest, FailuresRaise) {
    LocalServer notFound([](const testsupport::TRecordedRequest&) { return TReply{404, "missing", false}; });
    EXPECT_THROW(PostForm("http://" + notFound.HostPort() + "/x", {{"a", "b"}}, kQuick), EPostFormFailed);

    EXPECT_THROW(PostForm("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", {}, kQuick),
                 EPostFormFailed);
    EXPECT_THROW(PostForm("ftp://127.0.0.1/x", {}, kQuick), EPostFormFailed);

    // A server that takes the request and never answers: the response limit ends the wait, not
    // the (long) connect limit.
    LocalServer silent([](const testsupport::TRecordedRequest&) { return TReply{200, "", true}; });
    try {
        PostForm("http://" + silent.HostPort() + "/x", {}, {60000, 150, {}});
        ADD_FAILURE() << "no failure";
    } catch (const EPostFormFailed& failure) {
        EXPECT_STREQ(failure.what(), "HTTP request failed: no response in time");
    }
}

// A server that answers every request with `head` and then sends `filler` again and again until
// the client goes away (at most kFloodCap bytes).
class FloodServer {
  public:
    static constexpr size_t kFloodCap = 256u << 20;

    FloodServer(std::string head, std::string filler) : head_(std::move(head)), filler_(std::move(filler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { Run(); });
    }
    ~FloodServer() {
        [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    size_t MostSent() const { return mostSent_; }

  private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            // The request's head, then the flood; the client's request body is left unread.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
                if (request[0] == '\x16') break;  // a TLS handshake: this server speaks plain HTTP only
            }
            if (request.empty() || request[0] == '\x16') {
                ::close(client);
                continue;
            }
            size_t sent = 0;
            bool ok = ::send(client, head_.data(), head_.size(), MSG_NOSIGNAL) > 0;
            while (ok && sent < kFloodCap) {
                const ssize_t n = ::send(client, filler_.data(), filler_.size(), MSG_NOSIGNAL);
                ok = n > 0;
                if (ok) sent += static_cast<size_t>(n);
                // Kept up to date: once the client has gone, no send can add to it any more.
                if (sent > mostSent_) mostSent_ = sent;
            }
            ::close(client);
        }
    }

    std::string head_, filler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<size_t> mostSent_{0};
    std::thread thread_;
};

TEST(PostFormTest, RepliesAreReadUpToTheirLimitOnly) {
    // Whatever a server sends, the reply costs at most its limit: the transfer ends as soon as the
    // limit is passed, long before the server has sent everything it would.
    const std::string filler(4096, 'x');
    const std::string tooLarge = "HTTP request failed: reply too large";
    const struct {
        const char* name;
        std::string head;
        std::string filler;
        std::string message;  // empty: libcurl's own limit ends it first (100 KiB per header line)
    } cases[] = {
        {"endless body, no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", filler, tooLarge},
        {"huge announced length", "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n", filler, tooLarge},
        {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + filler + "\r\n", tooLarge},
        {"endless header block", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(200, 'h') + "\r\n",
         tooLarge},
        {"one endless header line", "HTTP/1.1 200 OK\r\nX-Filler: ", filler, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloodServer server(c.head, c.filler);
        try {
            PostForm("http://" + server.HostPort() + "/x", {{"a", "b"}}, kQuick);
            ADD_FAILURE() << "no failure";
        } catch (const EPostFormFailed& failure) {
            if (!c.message.empty()) {
                EXPECT_EQ(failure.what(), c.message);
            }
        }
        // Only what the kernel's socket buffers hold went out after the client stopped reading.
        EXPECT_LT(server.MostSent(), 32u << 20);
        // The services' callers use the same default limits: the feedback sender just fails.
        EXPECT_FALSE(SendFeedback(server.HostPort(), {{"cmd", "feedback"}}, kQuick));
    }
}

TEST(PostFormTest, AReplyUpToTheLimitIsWhole) {
    const size_t limit = TPostFormOptions::kDefaultMaxReplyBytes;
    LocalServer exact(testsupport::Always(std::string(limit, 'a')));
    EXPECT_EQ(PostForm("http://" + exact.HostPort() + "/x", {}, kQuick), std::string(limit, 'a'));
    LocalServer over(testsupport::Always(std::string(limit + 1, 'a')));
    EXPECT_THROW(PostForm("http://" + over.HostPort() + "/x", {}, kQuick), EPostFormFailed);
    // A caller may allow more.
    TPostFormOptions larger = kQuick;
    larger.MaxReplyBytes = limit + 1;
    EXPECT_EQ(PostForm("http://" + over.HostPort() + "/x", {}, larger).size(), limit + 1);
}

TEST(PostFormTest, StopRequestEndsAWaitingPost) {
    LocalServer silent([](const testsupport::TRecordedRequest&) { return TReply{200, "", true}; });
    std::stop_source stop;
    auto post = std::async(std::launch::async, [&] {
        return PostForm("http://" + silent.HostPort() + "/x", {}, {60000, 60000, {}}, stop.get_token());
    });
    // Once the server holds the request, ask the post to stop; it must not wait out its limits.
    silent.WaitForRequests(1);
    stop.request_stop();
    EXPECT_THROW(post.get(), EPostFormFailed);
}

TEST(PostFormTest, HttpsChecksTheCertificate) {
    testsupport::TempDir dir;
    const testsupport::TTestCertificate certificate(dir / "cert.pem");
    LocalServer server(testsupport::Always("OK"), certificate.Context);
    const std::string url = "https://" + server.HostPort() + "/php/feedback.php";

    // Not signed by anyone the system trusts: refused.
    EXPECT_THROW(PostForm(url, {{"a", "b"}}, kQuick), EPostFormFailed);

    // Trusted: the request goes through, with "Connection: close".
    EXPECT_EQ(PostForm(url, {{"a", "b"}}, {2000, 2000, certificate.CertFile}), "OK");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);  // the server serves one connection at a time: the first sent nothing
    EXPECT_EQ(server.FailedTlsConnections(), 1);
    EXPECT_TRUE(requests[0].OverTls);
    EXPECT_EQ(requests[0].Header("Connection"), "close");
    EXPECT_EQ(requests[0].Body, "a=b");

    // The scheme is recognised whatever its case.
    EXPECT_EQ(PostForm("HTTPS://" + server.HostPort() + "/x", {}, {2000, 2000, certificate.CertFile}), "OK");
}

TEST(PostFormTest, HttpsFirstThenHttp) {
    LocalServer server(testsupport::Always("answer"));
    EXPECT_EQ(PostFormHttpsThenHttp(server.HostPort() + "/php/check2.php", {{"cmd", "check"}}, kQuick),
              "answer");
    EXPECT_EQ(server.FailedTlsConnections(), 1);  // https was tried first, on the same host and port
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].OverTls);
    EXPECT_FALSE(requests[0].HasHeader("Connection") && requests[0].Header("Connection") == "close");
    EXPECT_EQ(requests[0].Path, "/php/check2.php");

    EXPECT_THROW(PostFormHttpsThenHttp("127.0.0.1:" + std::to_string(ClosedPort()) + "/x", {}, kQuick),
                 EPostFormFailed);
}

}  // namespace
