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
    void BuildCommandTable() override;

    // The action of GET, POST and HEAD.
    void ForwardRequest(TIdCommand& command);
    // The action of CONNECT.
    void OpenTunnel(TIdCommand& command);
    // Reads the client's header block into Headers and fires OnHTTPBeforeCommand.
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
