#pragma once
// Outbound TCP connection and the one-shot listener used by SOCKS BIND.

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/Connection.h"

class TIdTCPClient : public TIdTCPConnection {
  public:
    // How long an attempt may go unanswered before the next address is tried as well.
    static constexpr int kAttemptDelayMs = 250;

    std::string Host;
    uint16_t Port = 0;
    // The family the caller has in mind for the far side. The connect itself follows the address:
    // a literal connects in its own family, a name in whichever of its addresses answers first.
    TIdIPVersion IPVersion = Id_IPv4;
    // Milliseconds for the look-up and every attempt together; 0 waits as long as the operating
    // system's connects do.
    int ConnectTimeout = 0;

    // Resolves Host in both families (a literal is used as it is) and connects, trying the addresses
    // in the resolver's order: the next starts when the one before failed or has gone
    // kAttemptDelayMs without an answer, and the first that connects is kept. Raises
    // EIdHostRequired ("A Host is required"), EIdPortRequired ("A Port is required"),
    // EIdResolveError, EIdConnectTimeout ("Connect timed out."), EIdSocketError (the last
    // attempt's error when none connected) or EIdNotConnected (the service running this thread
    // stops). Afterwards Binding() holds the local address and the peer actually connected to.
    void Connect();

  private:
    void Adopt(Socket socket);
};

// Listens for and accepts exactly one inbound connection, which then becomes this connection.
class TIdSimpleServer : public TIdTCPConnection {
  public:
    std::string BoundIP;     // empty: every local address
    uint16_t BoundPort = 0;  // 0: any free port
    TIdIPVersion IPVersion = Id_IPv4;
    int AcceptWait = 1000;  // ms: the slice a wait for a connection is split into

    // Binds and listens with a backlog of 1; Binding() then holds the bound IP and Port.
    // A bind failure raises EIdCouldNotBindSocket.
    void BeginListen();
    // Waits for one connection (ATimeout in ms; -1 or -2: no limit), accepts it, and closes the
    // listening socket in every case. Raises EIdAcceptTimeout ("Accept timed out.") when none came.
    void Listen(int timeoutMs);
    void Abort() { abortRequested_ = true; }
    void EndListen();
    bool Listening() const { return listening_; }
    // The listener's own address while listening (Binding() after Listen describes the accepted socket).
    const TIdSocketHandle& ListenBinding() const { return listenBinding_; }

  private:
    Socket listenSocket_;
    TIdSocketHandle listenBinding_;
    bool listening_ = false;
    std::atomic<bool> abortRequested_{false};
};
