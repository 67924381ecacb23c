#pragma once
// The service host without its window: both proxy services, the shared TLS handler, the activity log
// and every handler of the host. A window (or the daemon) forwards its clicks and option changes
// here and shows what comes back; all the logic lives in this class.
//
// Threads: the click handlers run on one thread (the window's); the connect, disconnect, verify,
// authenticate and request handlers run on the services' own threads and only log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/AccessList.h"
#include "host/ActivityLog.h"
#include "host/HostSettings.h"
#include "httpproxy/HTTPProxyServer.h"
#include "runtime/Exceptions.h"
#include "runtime/TCPServer.h"
#include "socks/SocksServer.h"
#include "tls/ServerIOHandlerSSLOpenSSL.h"

// A port box value outside what a TCP port can be.
class EInvalidServicePort : public EIdException {
  public:
    explicit EInvalidServicePort(const std::string& value)
        : EIdException("Port " + value + " is not valid: enter a number from 0 to 65535.") {}
};

// The port box's text as a number: a decimal integer (blanks around it and a sign allowed); any
// other text counts as 0, so the system chooses the port. Raises EInvalidServicePort for an
// integer outside 0..65535.
uint16_t ServicePortFromText(const std::string& text);

class TServiceHost {
  public:
    static constexpr const char* kStartCaption = "Start";
    static constexpr const char* kStopCaption = "Stop";

    // `sink` (may be null) is told about every change of the log's length; it must outlive the host.
    explicit TServiceHost(THostSettings settings, ILogCountSink* sink = nullptr);
    // The same with another server IO handler in place of the TLS handler (used by tests).
    TServiceHost(THostSettings settings, ILogCountSink* sink,
                 std::shared_ptr<TIdServerIOHandler> sslIOHandler);
    // Stops the services that run, as their Stop does (every client closed and logged).
    ~TServiceHost();
    TServiceHost(const TServiceHost&) = delete;
    TServiceHost& operator=(const TServiceHost&) = delete;

    // --- the window's controls, as state ---
    void SetHttpPortText(std::string text) { httpPortText_ = std::move(text); }
    void SetSocksPortText(std::string text) { socksPortText_ = std::move(text); }
    const std::string& HttpPortText() const { return httpPortText_; }
    const std::string& SocksPortText() const { return socksPortText_; }
    // "Start" while stopped, "Stop" while running.
    const std::string& ButtonHttpCaption() const { return buttonHttpCaption_; }
    const std::string& Button3Caption() const { return button3Caption_; }
    bool HttpRunning() const { return buttonHttpCaption_ != kStartCaption; }
    bool SocksRunning() const { return button3Caption_ != kStartCaption; }

    // --- click handlers (window thread) ---
    // Start or stop a service. A failed start raises (the bind failure with the runtime's message,
    // EInvalidServicePort, the TLS handler's failures) and leaves the service stopped with no line
    // logged.
    void ButtonHttpClick();
    void Button3Click();
    // "SSL/TLS" options: checked attaches the shared TLS handler, cleared detaches it. A running
    // service keeps accepting either way; later clients are taken through the handler attached at
    // that moment (the runtime's plain one when none is). Every start attaches the TLS handler anew.
    void CheckBox3Click(bool checked);
    void CheckBox4Click(bool checked);
    // "SOCKS4" and "SOCKS5" options: apply to SOCKS sessions that begin afterwards.
    void CheckBox1Click(bool checked);
    void CheckBox2Click(bool checked);

    // --- the log ---
    // Any thread; never waits for the window.
    void LogMessage(const std::string& AMsg) { log_.LogMessage(AMsg); }
    TActivityLog& Log() { return log_; }
    const TActivityLog& Log() const { return log_; }

    // --- handlers the services call (their own threads) ---
    void IdHTTPProxyServer1Connect(TIdContext& AContext);
    void IdHTTPProxyServer1Disconnect(TIdContext& AContext);
    void IdSocksServer1Connect(TIdContext& AContext);
    void IdSocksServer1Disconnect(TIdContext& AContext);
    // Without logins, leaves the verdict the engine passes in unchanged; with logins, the client's
    // username and password must be a known login.
    void IdSocksServer1Authenticate(TIdSocksServerContext& AContext, bool& AAuthenticated);
    // The HTTP service's login check (only asked while logins are on).
    void IdHTTPProxyServer1Authenticate(TIdHTTPProxyServerContext& AContext, const std::string& AUsername,
                                        const std::string& APassword, bool& AAuthenticated);
    // The request hook: logs every line the HTTP command loop is about to match, as read but with
    // any password in it masked.
    void IdHTTPProxyServer1BeforeCommandHandler(TIdCmdTCPServer& ASender, std::string& AData,
                                                TIdContext& AContext);
    // Client access control, on the accepting thread: false refuses the client (logged), when it is
    // not an allowed client or the service already serves its most clients at once.
    bool IdHTTPProxyServer1VerifyClient(const TIdSocketHandle& ABinding);
    bool IdSocksServer1VerifyClient(const TIdSocketHandle& ABinding);
    // The TLS handler's pass-phrase request.
    void SSLIOHandlerGetPassword(std::string& Password);

    // --- the objects, for the window and for tests ---
    TIdHTTPProxyServer& IdHTTPProxyServer1() { return httpServer_; }
    TIdSocksServer& IdSocksServer1() { return socksServer_; }
    const std::shared_ptr<TIdServerIOHandler>& SSLIOHandler() const { return sslIOHandler_; }
    // The clients served now (a reload may have replaced the list the host started with).
    TClientAccessList AllowedClients() const { return CurrentClientRules()->AllowedClients; }

    // --- reload (any thread) ---
    // Replaces the allowed clients and the logins while the services run: clients accepted and
    // logins checked from now on use the new ones (switching logins on or off included);
    // connections already served go on untouched.
    void ReloadClientRules(TClientAccessList allowedClients, TLogins logins);
    // The port a running service listens on (what the system chose for port 0); 0 when stopped.
    uint16_t HttpBoundPort() { return BoundPort(httpServer_); }
    uint16_t SocksBoundPort() { return BoundPort(socksServer_); }

  private:
    void Wire();
    void StartService(TIdCustomTCPServer& server, const std::string& portText, const char* startLine,
                      std::string& caption);
    void StopService(TIdCustomTCPServer& server, const char* stopLine, std::string& caption);
    static uint16_t BoundPort(TIdCustomTCPServer& server);
    bool VerifyClient(const TIdCustomTCPServer& server, size_t cap, const TIdSocketHandle& binding,
                      const char* refusedLine, const char* overCapLine);
    // Who may use the services: replaced whole by a reload.
    struct ClientRules {
        TClientAccessList AllowedClients;
        TLogins Logins;
    };
    std::shared_ptr<const ClientRules> CurrentClientRules() const;

    // Declaration order is teardown order in reverse: the servers go first (after being stopped in
    // the destructor), the log last, because connection threads log until they end.
    const THostSettings settings_;
    // Replaced whole by a reload; readers keep the list they took until they are done with it.
    mutable std::mutex clientRulesMutex_;
    std::shared_ptr<const ClientRules> clientRules_;
    TActivityLog log_;
    std::shared_ptr<TIdServerIOHandler> sslIOHandler_;
    TIdServer<TIdHTTPProxyServer> httpServer_;
    TIdServer<TIdSocksServer> socksServer_;

    std::string httpPortText_ = "8080";
    std::string socksPortText_ = "1080";
    std::string buttonHttpCaption_ = kStartCaption;
    std::string button3Caption_ = kStartCaption;
};
