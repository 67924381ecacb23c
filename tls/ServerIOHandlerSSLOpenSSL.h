#pragma once
// The server-side TLS handler that a service's listener takes its connections from. Every start
// builds a fresh server TLS context; every accepted connection gets a handler in pass-through mode
// whose reads and writes go straight to the socket, holding a share of the context it was given so
// that a context replaced or shut down meanwhile stays alive for as long as a connection refers to it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/TCPServer.h"
#include "tls/SSLContext.h"
#include "tls/SSLOptions.h"

// The per-connection handler. Pass-through is never switched off, so no TLS negotiation happens and
// the inherited transfers talk to the socket directly.
class TIdSSLIOHandlerSocketOpenSSL : public TIdIOHandlerSocket {
  public:
    TIdSSLIOHandlerSocketOpenSSL(Socket socket, TIdSocketHandle binding,
                                 std::shared_ptr<const TIdSSLContext> context)
        : TIdIOHandlerSocket(std::move(socket), std::move(binding)), context_(std::move(context)) {}

    bool PassThrough() const { return true; }
    // In pass-through mode the socket carries the plain bytes.
    bool PassesRawBytes() const override { return PassThrough(); }
    bool IsPeer() const { return true; }  // the server end
    // The context current when the connection was accepted (none when the handler had none).
    const std::shared_ptr<const TIdSSLContext>& SSLContext() const { return context_; }

  private:
    std::shared_ptr<const TIdSSLContext> context_;
};

using TPasswordEvent = std::function<void(std::string& Password)>;
using TPasswordEventEx = std::function<void(std::string& VPassword, bool AIsWrite)>;

class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandler {
  public:
    // Read by Init; change them only while no service using this handler is starting.
    TIdSSLOptions SSLOptions;
    // Asked for a private key's pass phrase: OnGetPasswordEx first, OnGetPassword when that gave
    // nothing. Assign before the first start.
    TPasswordEventEx OnGetPasswordEx;
    TPasswordEvent OnGetPassword;

    // Builds a new context from SSLOptions and makes it the current one.
    void Init() override;
    // Waits for the next client and hands it over in pass-through mode with the current context.
    std::unique_ptr<TIdIOHandlerSocket> Accept(TIdListener& listener) override;
    // Drops the current context; connections still holding it keep it alive.
    void Shutdown() override;

    std::shared_ptr<const TIdSSLContext> SSLContext() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const TIdSSLContext> context_;
};
