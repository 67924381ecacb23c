#include "httpproxy/HTTPProxyServer.h"

#include "httpproxy/HTTPProxyExceptions.h"
#include "httpproxy/TextUtil.h"
#include "httpproxy/URI.h"
#include "runtime/AddressRules.h"
#include "runtime/Relay.h"
#include "runtime/Text.h"

namespace httpproxy {

int ResponseStatusCode(const std::string& statusLine) {
    const size_t start = statusLine.find(' ');
    if (start == std::string::npos) return 0;
    size_t end = statusLine.find(' ', start + 1);
    if (end == std::string::npos) end = statusLine.size();
    const std::string_view code = std::string_view(statusLine).substr(start + 1, end - start - 1);
    if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

bool StatusHasNoBody(int statusCode) {
    return (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304;
}

TConnectTarget SplitConnectTarget(std::string_view target) {
    constexpr uint16_t kDefaultPort = 443;
    std::string_view host = target.substr(0, target.find(':'));
    std::string_view rest = target.substr(host.size());
    if (const size_t close = target.find(']'); target.starts_with('[') && close != std::string_view::npos) {
        const std::string_view after = target.substr(close + 1);
        if (after.empty() || after.starts_with(':')) {
            host = target.substr(1, close - 1);
            rest = after;
        }
    }
    TConnectTarget result;
    result.Host = std::string(host);
    result.Port = rest.empty() ? kDefaultPort : ParsePort(rest.substr(1)).value_or(kDefaultPort);
    return result;
}

}  // namespace httpproxy

namespace {

// Frees the context's outbound connection (closing it) when the command ends, however it ends.
class OutboundClientScope {
  public:
    explicit OutboundClientScope(TIdHTTPProxyServerContext& context) : context_(context) {
        context_.OutboundClient = std::make_unique<TIdTCPClient>();
    }
    ~OutboundClientScope() { context_.OutboundClient.reset(); }
    OutboundClientScope(const OutboundClientScope&) = delete;
    OutboundClientScope& operator=(const OutboundClientScope&) = delete;

  private:
    TIdHTTPProxyServerContext& context_;
};

// Closes the outbound connection when the client may not reach the address it was made to.
void CheckDestination(const TIdContext& context, TIdTCPClient& outbound) {
    if (DestinationAllowed(context.Binding().PeerIP, outbound.Binding().PeerIP)) return;
    outbound.Disconnect();
    throw EIdDestinationRefused();
}

constexpr uint16_t kHTTPPort = 80;
constexpr TIdCaptureLimits kHeaderLimits{TIdHTTPProxyServer::kMaxHeaderLines,
                                         TIdHTTPProxyServer::kMaxHeaderBytes};
constexpr uint16_t kHTTPSPort = 443;

}  // namespace

TIdHTTPProxyServer::TIdHTTPProxyServer() {
    DefaultPort = kDefaultPort;
}


std::unique_ptr<TIdContext> TIdHTTPProxyServer::CreateContext(std::unique_ptr<TIdTCPConnection> connection) {
    auto context = std::make_unique<TIdHTTPProxyServerContext>(std::move(connection));
    context->TransferMode = DefaultTransferMode;
    return context;
}

bool TIdHTTPProxyServer::DoExecute(TIdContext& context) {
    // The head of the next request must arrive in time; the command clears the deadline once the
    // header block is in (CaptureRequestHeaders).
    TIdTCPConnection& connection = context.Connection();
    connection.SetReadTimeout(RequestHeadTimeout);
    const bool more = ServeCommandLine(context);
    connection.ClearReadDeadline();
    return more;
}

void TIdHTTPProxyServer::BuildCommandTable() {
    const auto add = [this](const char* word, TIdCommandEvent action) {
        TIdCommandHandler& handler = CommandHandlers.Add();
        handler.Command = word;
        handler.OnCommand = std::move(action);
        handler.ParseParams = true;
        handler.Disconnect = true;
    };
    const auto forward = [this](TIdCommand& command) { ForwardRequest(command); };
    add("GET", forward);
    add("POST", forward);
    add("HEAD", forward);
    add("CONNECT", [this](TIdCommand& command) { OpenTunnel(command); });
    // The proxy greets nobody: a client hears nothing until it has sent a line.
    Greeting.Clear();
    TIdCmdTCPServer::BuildCommandTable();
}

void TIdHTTPProxyServer::ForwardRequest(TIdCommand& command) {
    // Whatever happens from here on, the client gets no numeric reply: a failure closes it.
    command.PerformReply = false;
    auto& context = static_cast<TIdHTTPProxyServerContext&>(command.Context);
    TIdTCPConnection& client = context.Connection();
    context.Command = command.CommandHandler.Command;
    context.Target = command.FirstParam();
    OutboundClientScope outboundScope(context);

    const TIdURI uri(context.Target);
    context.OutboundClient->Host = uri.Host;
    context.OutboundClient->IPVersion = uri.IPVersion;
    if (!uri.Port.empty()) {
        context.OutboundClient->Port = httpproxy::ParsePort(uri.Port).value_or(kHTTPPort);
    } else if (SameTextIgnoringCase(uri.Protocol, "http")) {
        context.OutboundClient->Port = kHTTPPort;
    } else if (SameTextIgnoringCase(uri.Protocol, "https")) {
        // Spoken to in plain TCP all the same: the proxy never speaks TLS to an origin.
        context.OutboundClient->Port = kHTTPSPort;
    } else {
        throw EIdHTTPUnknownProtocol();
    }
    context.Document = uri.GetPathAndParams();

    CaptureRequestHeaders(context);

    TIdTCPClient& origin = *context.OutboundClient;
    origin.Connect();
    CheckDestination(context, origin);
    if (!RelayMessage(context, client, origin)) return;

    context.Headers.Clear();
    try {
        // The status line, then the header lines within their limits.
        std::string statusLine = origin.ReadLn();
        if (!statusLine.empty()) {
            context.Headers.Add(std::move(statusLine));
            origin.Capture(context.Headers.Lines(), kHeaderLimits);
        }
    } catch (const EIdHeaderBlockTooLarge&) {
        client.Write(std::vector<std::string>{"HTTP/1.0 502 Bad Gateway", ""});
        throw;
    }
    context.TransferMode = DefaultTransferMode;
    context.TransferSource = tsServer;
    if (OnHTTPResponse) OnHTTPResponse(context);
    RelayMessage(context, origin, client);
    origin.Disconnect();
}

bool TIdHTTPProxyServer::RelayMessage(TIdHTTPProxyServerContext& context, TIdTCPConnection& source,
                                      TIdTCPConnection& destination) {
    const bool isRequest = context.TransferSource == tsClient;
    int64_t size = -1;  // not given: a response body then runs until the origin closes
    if (const std::string length = context.Headers.GetValue("Content-Length"); !length.empty()) {
        size = httpproxy::ParseInt64(length).value_or(-1);
        if (size < 0) {
            context.Connection().Write(std::vector<std::string>{
                isRequest ? "HTTP/1.0 400 Bad Request" : "HTTP/1.0 502 Bad Gateway", ""});
            return false;
        }
    }

    if (isRequest) destination.WriteLn(context.Command + " " + context.Document + " HTTP/1.0");

    bool hasBody;
    if (isRequest) {
        hasBody = size > 0;
    } else {
        // A HEAD response, and a 1xx, 204 or 304 response, is its header block alone; waiting for
        // a body would hold the client until a keep-alive origin gives up the connection.
        const int status =
            context.Headers.Count() > 0 ? httpproxy::ResponseStatusCode(context.Headers[0]) : 0;
        hasBody = context.Command != "HEAD" && !httpproxy::StatusHasNoBody(status);
    }

    if (!hasBody) {
        destination.Write(context.Headers.Lines());
        destination.WriteLn();
        return true;
    }

    if (context.TransferMode == tmFullDocument) {
        auto body = std::make_unique<TIdMemoryStream>();
        source.ReadStream(*body, size, size < 0);
        if (OnHTTPDocument) OnHTTPDocument(context, body);
        destination.Write(context.Headers.Lines());
        destination.WriteLn();
        if (body) destination.Write(*body);
    } else {
        destination.Write(context.Headers.Lines());
        destination.WriteLn();
        TIdConnectionStream passThrough(destination);
        source.ReadStream(passThrough, size, size < 0);
    }
    return true;
}

void TIdHTTPProxyServer::CaptureRequestHeaders(TIdHTTPProxyServerContext& context) {
    TIdTCPConnection& client = context.Connection();
    context.Headers.Clear();
    try {
        client.Capture(context.Headers.Lines(), kHeaderLimits);
    } catch (const EIdHeaderBlockTooLarge&) {
        client.Write(std::vector<std::string>{"HTTP/1.0 431 Request Header Fields Too Large", ""});
        throw;
    }
    client.ClearReadDeadline();  // the head is in: bodies and tunnels take as long as they take
    if (NeedsAuthentication && !AuthenticateRequest(context)) {
        client.Write(std::vector<std::string>{"HTTP/1.0 407 Proxy Authentication Required",
                                              "Proxy-Authenticate: Basic realm=\"" + Realm + "\"",
                                              "Content-Length: 0", ""});
        throw EIdHTTPProxyAuthenticationRequired();
    }
    context.TransferMode = DefaultTransferMode;
    context.TransferSource = tsClient;
    if (OnHTTPBeforeCommand) OnHTTPBeforeCommand(context);
}

bool TIdHTTPProxyServer::AuthenticateRequest(TIdHTTPProxyServerContext& context) {
    std::vector<std::string>& lines = context.Headers.Lines();
    std::string credentials;
    bool found = false;
    for (int index; (index = context.Headers.IndexOfName("Proxy-Authorization")) >= 0;) {
        if (!found) credentials = context.Headers.GetValue("Proxy-Authorization");
        found = true;
        // The line and any continuation lines that belong to it.
        auto first = lines.begin() + index;
        auto last = first + 1;
        while (last != lines.end() && !last->empty() && (last->front() == ' ' || last->front() == '\t'))
            ++last;
        lines.erase(first, last);
    }
    if (!found || !OnAuthenticate) return false;

    const std::string_view value = Trim(credentials);
    const size_t blank = value.find_first_of(" \t");
    if (blank == std::string_view::npos || !SameTextIgnoringCase(value.substr(0, blank), "Basic"))
        return false;
    const std::optional<std::string> decoded = httpproxy::DecodeBase64(Trim(value.substr(blank + 1)));
    if (!decoded) return false;
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    bool authenticated = true;
    OnAuthenticate(context, decoded->substr(0, colon), decoded->substr(colon + 1), authenticated);
    return authenticated;
}

void TIdHTTPProxyServer::OpenTunnel(TIdCommand& command) {
    command.PerformReply = false;
    auto& context = static_cast<TIdHTTPProxyServerContext&>(command.Context);
    TIdTCPConnection& client = context.Connection();
    context.Command = "CONNECT";
    context.Target = command.FirstParam();
    OutboundClientScope outboundScope(context);

    httpproxy::TConnectTarget target = httpproxy::SplitConnectTarget(context.Target);
    context.OutboundClient->Host = std::move(target.Host);
    context.OutboundClient->Port = target.Port;

    // The client's header lines are read and dropped: nothing of them reaches the target.
    CaptureRequestHeaders(context);

    TIdTCPClient& far = *context.OutboundClient;
    far.Connect();
    CheckDestination(context, far);
    client.WriteLn("HTTP/1.0 200 Connection established");
    client.WriteLn("Proxy-agent: Indy-Proxy/1.1");
    client.WriteLn();
    // Bytes that came with the header block are already buffered and go first. Each direction
    // ends on its own: the target may still answer after the client has finished sending.
    RelayConnections(client, far);
    far.Disconnect();
}
