#pragma once
// A small HTTP server on 127.0.0.1 for the tests of the services' client side. It answers one
// request per connection (then closes), records every request, and can speak TLS with a
// certificate made for the test. A plain server counts the connections that open with a TLS
// handshake and closes them, so an "https://" request to it fails at once.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct TRecordedRequest {
    bool OverTls = false;
    std::string Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // The value of a header (name without regard to case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct TReply {
    int Status = 200;
    std::string Body;
    bool Hang = false;  // never answer; hold the connection until the server stops
};

// A self-signed certificate for 127.0.0.1 (written as PEM to `certFile`) and a server context
// that presents it.
struct TTestCertificate {
    explicit TTestCertificate(const std::string& certFile);
    std::string CertFile;
    std::shared_ptr<SSL_CTX> Context;
};

class LocalServer {
  public:
    using Handler = std::function<TReply(const TRecordedRequest&)>;

    // A plain server; with `tls`, a TLS server presenting its certificate.
    explicit LocalServer(Handler handler, std::shared_ptr<SSL_CTX> tls = nullptr);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    uint16_t Port() const { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<TRecordedRequest> Requests() const;
    // Waits until at least `count` requests have arrived.
    void WaitForRequests(size_t count) const;
    // Connections that tried TLS on the plain server, or failed the handshake on the TLS one.
    int FailedTlsConnections() const { return failedTls_.load(); }

  private:
    void Run();
    void Serve(int client);

    Handler handler_;
    std::shared_ptr<SSL_CTX> tls_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<TRecordedRequest> requests_;
    std::atomic<int> failedTls_{0};
    std::thread thread_;
};

// A reply handler that always gives `body` with status 200.
inline LocalServer::Handler Always(std::string body) {
    return [body](const TRecordedRequest&) { return TReply{200, body, false}; };
}

// The decoded fields of a form body, in order.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body);

}  // namespace testsupport
