/*
 * Runs a one-thread HTTP test server on a loopback port that the kernel picks. The constructor
 * binds, listens, opens a wake pipe and starts Run, which polls the listener and the pipe and
 * serves each accepted connection to its end. Serve does the TLS handshake when a context was
 * given, reads one request, records it under the lock, wakes waiters, asks the handler for a reply
 * and writes it. The destructor writes to the pipe to end Run and then joins it. TTestCertificate
 * makes a self-signed certificate and context; DecodeForm unpacks form bodies.
 */
#include "tests/companion/LocalServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "platform/Text.h"
#include "runtime/Text.h"

namespace testsupport {

namespace {

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Reads from a client, plain or TLS; 0 or less at the end or on failure.
class ClientStream {
  public:
    ClientStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    int Read(char* buffer, int size) {
        if (ssl_ != nullptr) return SSL_read(ssl_, buffer, size);
        return static_cast<int>(::recv(fd_, buffer, size, 0));
    }
    // TLS data goes out in one SSL_write call. Plain writes loop over partial sends and stop
    // silently at the first error; MSG_NOSIGNAL keeps a peer that has already closed from raising
    // SIGPIPE.
    void Write(const std::string& data) {
        if (ssl_ != nullptr) {
            SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        } else {
            for (size_t done = 0; done < data.size();) {
                const ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (sent <= 0) return;
                done += static_cast<size_t>(sent);
            }
        }
    }

  private:
    int fd_;
    SSL* ssl_;
};

// Reads until the blank line that ends the head. The path lies between the first and last space:
// "POST /php/feedback.php HTTP/1.1" has spaces at 4 and 22, giving 17 characters from 5. Header
// lines without a colon are skipped. Bytes read past the head start the body, and reading
// continues until Content-Length is reached.
bool ReadRequest(ClientStream& stream, TRecordedRequest& request) {
    std::string data;
    char buffer[4096];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const int got = stream.Read(buffer, sizeof buffer);
        if (got <= 0) return false;
        data.append(buffer, got);
    }
    const std::vector<std::string> lines = platform::SplitLines(std::string_view(data).substr(0, headerEnd));
    if (lines.empty()) return false;
    const std::string& first = lines[0];
    const size_t space1 = first.find(' '), space2 = first.rfind(' ');
    if (space1 == std::string::npos || space2 == space1) return false;
    request.Method = first.substr(0, space1);
    request.Path = first.substr(space1 + 1, space2 - space1 - 1);
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        request.Headers.emplace_back(lines[i].substr(0, colon), platform::Trim(lines[i].substr(colon + 1)));
    }
    size_t length = 0;
    if (const std::string value = request.Header("Content-Length"); !value.empty())
        length = std::stoul(value);
    request.Body = data.substr(headerEnd + 4);
    while (request.Body.size() < length) {
        const int got = stream.Read(buffer, sizeof buffer);
        if (got <= 0) return false;
        request.Body.append(buffer, got);
    }
    return true;
}

// Any status other than these three gets the generic reason phrase "Status".
std::string StatusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Turns "+" into a blank and "%XY" into one byte, so "a%26b+c" becomes "a&b c". A "%" with fewer
// than two characters after it is kept as it is, and any non-hex digit counts as 0.
std::string FormDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Returns the first match, or empty when there is none. HasHeader tells an absent header from an
// empty one.
std::string TRecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : Headers) {
        if (SameTextIgnoringCase(key, name)) return value;
    }
    return {};
}

bool TRecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& header : Headers) {
        if (SameTextIgnoringCase(header.first, name)) return true;
    }
    return false;
}

// Splits at "&", then at the first "=". A pair without "=" gets an empty value. An empty body
// gives no fields, but a trailing "&" adds an empty pair: "a=b&" yields {a, b} and {"", ""}.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start <= body.size() && !body.empty()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const size_t equals = pair.find('=');
        fields.emplace_back(FormDecode(pair.substr(0, equals)), equals == std::string::npos
                                                                    ? std::string()
                                                                    : FormDecode(pair.substr(equals + 1)));
        start = end + 1;
    }
    return fields;
}

TTestCertificate::TTestCertificate(const std::string& certFile) : CertFile(certFile) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [id, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                    std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, id, value);
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");

    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(certFile.c_str(), "w"), std::fclose);
    if (!file || PEM_write_X509(file.get(), cert.get()) != 1)
        throw std::runtime_error("cannot write certificate");

    Context.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!Context || SSL_CTX_use_certificate(Context.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(Context.get(), key.get()) != 1) {
        throw std::runtime_error("cannot make the server context");
    }
}

// Port 0 in the zeroed address lets the kernel choose; getsockname reads the choice back. Every
// step must succeed before the thread starts, because Run uses both the listener and the pipe.
LocalServer::LocalServer(Handler handler, std::shared_ptr<SSL_CTX> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot start the local server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
}

// The byte is never read, so the pipe stays readable and both Run's poll and a hanging Serve
// return. Joining before closing keeps the thread away from closed descriptors.
LocalServer::~LocalServer() {
    const char stop = 'x';
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &stop, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<TRecordedRequest> LocalServer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

// Blocks with no time limit; Serve's notify_all re-checks the count after each recorded request.
void LocalServer::WaitForRequests(size_t count) const {
    std::unique_lock guard(lock_);
    arrived_.wait(guard, [&] { return requests_.size() >= count; });
}

// Serve runs on this thread before the next accept, so clients are handled one at a time. A failed
// poll is retried. The wake pipe is checked first, so a stop wins over a waiting client.
void LocalServer::Run() {
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) continue;
        if (waits[1].revents != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A client that stalls mid-request must not hold the server (and the test) for ever.
        const timeval limit{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Serve(client);
        ::close(client);
    }
}

// A failed handshake, or a TLS record on a plain server, only increments failedTls_ before the
// connection closes, so an https attempt fails at once. Clearing the error queue keeps that
// failure out of later OpenSSL calls on this thread. MSG_PEEK leaves the byte for ReadRequest.
void LocalServer::Serve(int client) {
    std::unique_ptr<SSL, SslDeleter> ssl;
    if (tls_) {
        ssl.reset(SSL_new(tls_.get()));
        SSL_set_fd(ssl.get(), client);
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            ++failedTls_;
            return;
        }
    } else {
        unsigned char first = 0;
        if (::recv(client, &first, 1, MSG_PEEK) == 1 && first == 0x16) {  // a TLS handshake record
            ++failedTls_;
            return;
        }
    }
    ClientStream stream(client, ssl.get());
    TRecordedRequest request;
    request.OverTls = ssl != nullptr;
    if (!ReadRequest(stream, request)) return;
    {
        // The request is recorded and announced before the handler runs, so WaitForRequests also
        // returns for a reply that hangs.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }
    arrived_.notify_all();
    const TReply reply = handler_(request);
    if (reply.Hang) {
        // Hold the connection until the client gives up or the server stops.
        pollfd waits[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(waits, 2, -1);
        return;
    }
    // Content-Length and "Connection: close" mark where the body ends and show that no further
    // request is read on this connection.
    stream.Write("HTTP/1.1 " + std::to_string(reply.Status) + " " + StatusText(reply.Status) +
                 "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply.Body.size()) +
                 "\r\nConnection: close\r\n\r\n" + reply.Body);
    if (ssl) SSL_shutdown(ssl.get());
}

}  // namespace testsupport
