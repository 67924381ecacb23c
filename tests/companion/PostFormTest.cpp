#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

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
