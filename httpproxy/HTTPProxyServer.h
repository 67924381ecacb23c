#pragma once
// The HTTP proxy: a command server whose table forwards GET, POST and HEAD requests for absolute
// URLs to the origin server and tunnels CONNECT requests byte for byte. One request or tunnel per
// client connection.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "httpproxy/CmdTCPServer.h"
#include "httpproxy/HeaderList.h"
#include "runtime/TCPClient.h"

// How the body of a relayed message travels.
enum TIdHTTPProxyTransferMode {
    tmFullDocument = 0,  // read whole into memory, then written
    tmStreaming = 1,     // header block first, then the body copied while it is read
};

// Which side the message being relayed comes from.
enum TIdHTTPProxyTransferSource { tsClient = 0, tsServer = 1 };

class TIdHTTPProxyServerContext : public TIdContext {
  public:
    explicit TIdHTTPProxyServerContext(std::unique_ptr<TIdTCPConnection> connection)
        : TIdContext(std::move(connection)) {}

    // The header block being relayed: the client's request headers, then the origin's status
    // line and response headers, each line exactly as read.
    TIdHeaderList Headers;
    std::string Command;   // "GET", "POST", "HEAD" or "CONNECT", as written in the table
    std::string Document;  // path and query sent to the origin
    // The origin or tunnel target; exists only while a command runs.
    std::unique_ptr<TIdTCPClient> OutboundClient;
    std::string Target;  // the absolute URL, or host:port for CONNECT
    TIdHTTPProxyTransferMode TransferMode = tmStreaming;
    TIdHTTPProxyTransferSource TransferSource = tsClient;
};

// Decides whether the user name and password of a request's "Proxy-Authorization: Basic" header
// are a valid login; VAuthenticated starts as true.
using TIdHTTPProxyAuthenticate =
    std::function<void(TIdHTTPProxyServerContext& AContext, const std::string& AUsername,
                       const std::string& APassword, bool& VAuthenticated)>;

using TOnHTTPContextEvent = std::function<void(TIdHTTPProxyServerContext& AContext)>;
// May change the body or put another stream in its place; what VStream holds afterwards is written.
using TOnHTTPDocument =
    std::function<void(TIdHTTPProxyServerContext& AContext, std::unique_ptr<TIdMemoryStream>& VStream)>;

class TIdHTTPProxyServer : public TIdCmdTCPServer {
  public:
    static constexpr uint16_t kDefaultPort = 8080;

    TIdHTTPProxyServer();

    // Streaming by default: memory per exchange stays bounded whatever the body size, and the
    // client sees the response as it arrives. tmFullDocument holds each body whole in memory.
    std::atomic<TIdHTTPProxyTransferMode> DefaultTransferMode{tmStreaming};

    // Largest header block taken from a client or an origin: 100 lines and 64 KiB (the bytes of
    // the header lines as received, line ends included; the request or status line and the empty
    // line not counted). A longer request block is answered "HTTP/1.0 431 Request Header Fields Too
    // Large", a longer response block "HTTP/1.0 502 Bad Gateway"; then the client is closed.
    static constexpr size_t kMaxHeaderLines = 100;
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    // Time a client has from the moment its line is awaited to the empty line that ends its header
    // block, in ms (0: no limit); past it the client is closed. Bodies, responses and tunnels are
    // not timed: a long-lived exchange is legitimate.
    static constexpr int kDefaultRequestHeadTimeout = 60000;
    std::atomic<int> RequestHeadTimeout{kDefaultRequestHeadTimeout};

    // Logins: with this on, a GET, POST, HEAD or CONNECT request is served only when its header
    // block carries "Proxy-Authorization: Basic" credentials that OnAuthenticate accepts (none are
    // accepted without a handler); any other is answered "HTTP/1.0 407 Proxy Authentication
    // Required" with "Proxy-Authenticate: Basic realm=..." and closed. The Proxy-Authorization
    // lines are taken out of the block, so they never reach an origin or a log. Read once per request.
    std::atomic<bool> NeedsAuthentication{false};
    std::string Realm = "Proxy Server";  // assign while the server is stopped
    TIdHTTPProxyAuthenticate OnAuthenticate;

    // Fired on the client's connection thread; assign while the server is stopped.
    // After the client's header block, before the outbound connection is opened; may change
    // Headers, Document, TransferMode and the outbound client's Host and Port.
    TOnHTTPContextEvent OnHTTPBeforeCommand;
    // After the origin's header block, before anything of the response is written.
    TOnHTTPContextEvent OnHTTPResponse;
    // In full-document mode, after a whole body has been read.
    TOnHTTPDocument OnHTTPDocument;

  protected:
    std::unique_ptr<TIdContext> CreateContext(std::unique_ptr<TIdTCPConnection> connection) override;
    bool DoExecute(TIdContext& context) override;
    void BuildCommandTable() override;

    // The action of GET, POST and HEAD.
    void ForwardRequest(TIdCommand& command);
    // The action of CONNECT.
    void OpenTunnel(TIdCommand& command);
    // Takes the Proxy-Authorization lines out of Headers and checks the first one's Basic credentials.
    bool AuthenticateRequest(TIdHTTPProxyServerContext& context);
    // Reads the client's header block into Headers, checks the login when one is needed and fires
    // OnHTTPBeforeCommand.
    void CaptureRequestHeaders(TIdHTTPProxyServerContext& context);
    // Relays one message whose header block is in the context's Headers. False when the message
    // was refused for an invalid Content-Length (the client has been answered).
    bool RelayMessage(TIdHTTPProxyServerContext& context, TIdTCPConnection& source,
                      TIdTCPConnection& destination);
};

namespace httpproxy {
// The status code of a response's status line ("HTTP/1.1 304 Not Modified" gives 304); 0 when
// the line carries none.
int ResponseStatusCode(const std::string& statusLine);
// Responses that never carry a body, whatever their headers say: 1xx, 204 and 304.
bool StatusHasNoBody(int statusCode);

struct TConnectTarget {
    std::string Host;
    uint16_t Port = 0;
};
// The host and port of a CONNECT target: split at its first ":", the port being 443 when the text
// after it is empty or not a number. A bracketed IPv6 literal ("[::1]:8443", "[::1]") is taken whole,
// without its brackets.
TConnectTarget SplitConnectTarget(std::string_view target);
}  // namespace httpproxy
