#include "host/ServiceHost.h"

#include <cctype>
#include <charconv>

#include "host/LogText.h"

namespace {

constexpr const char* kHttpStarted = "HTTP Proxy Server started on port ";
constexpr const char* kHttpStopped = "HTTP Proxy Server stopped";
constexpr const char* kHttpConnected = "HTTP Proxy Client connected: ";
constexpr const char* kHttpDisconnected = "HTTP Proxy Client disconnected: ";
constexpr const char* kHttpRefused = "HTTP Proxy Client refused: ";
constexpr const char* kSocksStarted = "SOCKS Proxy Server started on port ";
constexpr const char* kSocksStopped = "SOCKS Proxy Server stopped";
constexpr const char* kSocksConnected = "SOCKS Proxy Client connected: ";
constexpr const char* kSocksDisconnected = "SOCKS Proxy Client disconnected: ";
constexpr const char* kSocksRefused = "SOCKS Proxy Client refused: ";
constexpr const char* kHttpOverCap = "HTTP Proxy Client refused (connection limit reached): ";
constexpr const char* kSocksOverCap = "SOCKS Proxy Client refused (connection limit reached): ";

std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> MakeSSLIOHandler() {
    auto handler = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
    handler->SSLOptions.SetMethod(sslvSSLv23);
    return handler;
}

}  // namespace

uint16_t ServicePortFromText(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (begin < end && text[begin] == '+') ++begin;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    long long value = 0;
    const auto [stop, error] = std::from_chars(first, last, value);
    if (first == last || stop != last) return 0;  // not an integer
    if (error == std::errc::result_out_of_range || value < 0 || value > 65535)
        throw EInvalidServicePort(std::string(first, last));
    return static_cast<uint16_t>(value);
}

TServiceHost::TServiceHost(THostSettings settings, ILogCountSink* sink)
    : TServiceHost(std::move(settings), sink, nullptr) {}

TServiceHost::TServiceHost(THostSettings settings, ILogCountSink* sink,
                           std::shared_ptr<TIdServerIOHandler> sslIOHandler)
    : settings_(std::move(settings)),
      clientRules_(
          std::make_shared<const ClientRules>(ClientRules{settings_.AllowedClients, settings_.Logins})),
      log_(settings_.MaxLines) {
    log_.SetSink(sink);
    log_.SetMaxBytes(settings_.MaxLogBytes);
    if (sslIOHandler) {
        sslIOHandler_ = std::move(sslIOHandler);
    } else {
        auto handler = MakeSSLIOHandler();
        handler->OnGetPassword = [this](std::string& password) { SSLIOHandlerGetPassword(password); };
        sslIOHandler_ = std::move(handler);
    }
    Wire();
}

void TServiceHost::Wire() {
    httpServer_.Bindings.Clear();
    httpServer_.SetIOHandler(sslIOHandler_);
    httpServer_.OnConnect = [this](TIdContext& context) { IdHTTPProxyServer1Connect(context); };
    httpServer_.OnDisconnect = [this](TIdContext& context) { IdHTTPProxyServer1Disconnect(context); };
    httpServer_.OnVerifyClient = [this](const TIdSocketHandle& binding) {
        return IdHTTPProxyServer1VerifyClient(binding);
    };
    httpServer_.OnBeforeCommandHandler = [this](TIdCmdTCPServer& sender, std::string& line,
                                                TIdContext& context) {
        IdHTTPProxyServer1BeforeCommandHandler(sender, line, context);
    };
    httpServer_.RequestHeadTimeout = settings_.HandshakeTimeout * 1000;
    httpServer_.NeedsAuthentication = settings_.Logins.Enabled();
    httpServer_.OnAuthenticate = [this](TIdHTTPProxyServerContext& context, const std::string& username,
                                        const std::string& password, bool& authenticated) {
        IdHTTPProxyServer1Authenticate(context, username, password, authenticated);
    };

    socksServer_.Bindings.Clear();
    socksServer_.SetIOHandler(sslIOHandler_);
    socksServer_.AllowSocks4 = true;
    socksServer_.AllowSocks5 = true;
    socksServer_.NeedsAuthentication = settings_.Logins.Enabled();
    socksServer_.HandshakeTimeout = settings_.HandshakeTimeout * 1000;
    socksServer_.OnConnect = [this](TIdContext& context) { IdSocksServer1Connect(context); };
    socksServer_.OnDisconnect = [this](TIdContext& context) { IdSocksServer1Disconnect(context); };
    socksServer_.OnVerifyClient = [this](const TIdSocketHandle& binding) {
        return IdSocksServer1VerifyClient(binding);
    };
    socksServer_.OnAuthenticate = [this](TIdSocksServerContext& context, bool& authenticated) {
        IdSocksServer1Authenticate(context, authenticated);
    };
}

TServiceHost::~TServiceHost() {
    // Stopping never fails visibly; whatever happens, the servers must not outlive their handlers.
    try {
        if (HttpRunning()) StopService(httpServer_, kHttpStopped, buttonHttpCaption_);
    } catch (...) {
    }
    try {
        if (SocksRunning()) StopService(socksServer_, kSocksStopped, button3Caption_);
    } catch (...) {
    }
}

void TServiceHost::StartService(TIdCustomTCPServer& server, const std::string& portText,
                                const char* startLine, std::string& caption) {
    const uint16_t port = ServicePortFromText(portText);
    server.DefaultPort = port;
    server.Bindings.Clear();
    server.Bindings.Add().IP = "0.0.0.0";
    // IPv6 clients come in on a binding of their own (IPv6 only), on the same port.
    if (settings_.ListenIPv6) server.Bindings.Add().IP = "::";
    // Whatever the "SSL/TLS" option shows.
    server.SetIOHandler(sslIOHandler_);
    server.SetActive(true);  // a failure leaves the service stopped and reaches the caller
    LogMessage(startLine + std::to_string(port));
    caption = kStopCaption;
}

void TServiceHost::StopService(TIdCustomTCPServer& server, const char* stopLine, std::string& caption) {
    // Returns once every client connection has ended and logged its disconnect line.
    server.SetActive(false);
    LogMessage(stopLine);
    caption = kStartCaption;
}

void TServiceHost::ButtonHttpClick() {
    if (buttonHttpCaption_ == kStartCaption) {
        StartService(httpServer_, httpPortText_, kHttpStarted, buttonHttpCaption_);
    } else {
        StopService(httpServer_, kHttpStopped, buttonHttpCaption_);
    }
}

void TServiceHost::Button3Click() {
    if (button3Caption_ == kStartCaption) {
        StartService(socksServer_, socksPortText_, kSocksStarted, button3Caption_);
    } else {
        StopService(socksServer_, kSocksStopped, button3Caption_);
    }
}

void TServiceHost::CheckBox3Click(bool checked) {
    httpServer_.SetIOHandler(checked ? sslIOHandler_ : nullptr);
}

void TServiceHost::CheckBox4Click(bool checked) {
    socksServer_.SetIOHandler(checked ? sslIOHandler_ : nullptr);
}

void TServiceHost::CheckBox1Click(bool checked) {
    socksServer_.AllowSocks4 = checked;
}

void TServiceHost::CheckBox2Click(bool checked) {
    socksServer_.AllowSocks5 = checked;
}

void TServiceHost::IdHTTPProxyServer1Connect(TIdContext& AContext) {
    LogMessage(kHttpConnected + AContext.Binding().PeerIP);
}

void TServiceHost::IdHTTPProxyServer1Disconnect(TIdContext& AContext) {
    LogMessage(kHttpDisconnected + AContext.Binding().PeerIP);
}

void TServiceHost::IdSocksServer1Connect(TIdContext& AContext) {
    LogMessage(kSocksConnected + AContext.Binding().PeerIP);
}

void TServiceHost::IdSocksServer1Disconnect(TIdContext& AContext) {
    LogMessage(kSocksDisconnected + AContext.Binding().PeerIP);
}

void TServiceHost::IdSocksServer1Authenticate(TIdSocksServerContext& AContext, bool& AAuthenticated) {
    // Without logins the engine's verdict stands; with them, only a known login passes.
    const std::shared_ptr<const ClientRules> rules = CurrentClientRules();
    if (rules->Logins.Enabled())
        AAuthenticated = rules->Logins.Verify(AContext.Username(), AContext.Password());
}

void TServiceHost::IdHTTPProxyServer1Authenticate(TIdHTTPProxyServerContext&, const std::string& AUsername,
                                                  const std::string& APassword, bool& AAuthenticated) {
    AAuthenticated = CurrentClientRules()->Logins.Verify(AUsername, APassword);
}

void TServiceHost::IdHTTPProxyServer1BeforeCommandHandler(TIdCmdTCPServer&, std::string& AData, TIdContext&) {
    // Only logs: the line is matched unchanged, and a GET gets the forwarded response alone. A
    // password in the line never reaches the log.
    LogMessage(MaskLogSecrets(AData));
}

bool TServiceHost::VerifyClient(const TIdCustomTCPServer& server, size_t cap, const TIdSocketHandle& binding,
                                const char* refusedLine, const char* overCapLine) {
    if (!CurrentClientRules()->AllowedClients.Allows(binding.PeerIP)) {
        LogMessage(refusedLine + binding.PeerIP);
        return false;
    }
    // Checked on the accepting thread before the client gets a thread, so the count cannot run
    // past the cap while the check runs.
    if (cap > 0 && server.ConnectionCount() >= cap) {
        LogMessage(overCapLine + binding.PeerIP);
        return false;
    }
    return true;
}

bool TServiceHost::IdHTTPProxyServer1VerifyClient(const TIdSocketHandle& ABinding) {
    return VerifyClient(httpServer_, settings_.MaxHttpConnections, ABinding, kHttpRefused, kHttpOverCap);
}

bool TServiceHost::IdSocksServer1VerifyClient(const TIdSocketHandle& ABinding) {
    return VerifyClient(socksServer_, settings_.MaxSocksConnections, ABinding, kSocksRefused, kSocksOverCap);
}

void TServiceHost::SSLIOHandlerGetPassword(std::string& Password) {
    Password = settings_.KeyPassPhrase;
}

uint16_t TServiceHost::BoundPort(TIdCustomTCPServer& server) {
    if (!server.Active() || server.Bindings.Count() == 0) return 0;
    return server.Bindings[0].Port;
}

std::shared_ptr<const TServiceHost::ClientRules> TServiceHost::CurrentClientRules() const {
    std::lock_guard lock(clientRulesMutex_);
    return clientRules_;
}

void TServiceHost::ReloadClientRules(TClientAccessList allowedClients, TLogins logins) {
    const bool loginsOn = logins.Enabled();
    auto replacement =
        std::make_shared<const ClientRules>(ClientRules{std::move(allowedClients), std::move(logins)});
    {
        std::lock_guard lock(clientRulesMutex_);
        clientRules_ = std::move(replacement);
    }
    // After the rules, so a client asked for a login finds the logins it is checked against.
    httpServer_.NeedsAuthentication = loginsOn;
    socksServer_.NeedsAuthentication = loginsOn;
}
