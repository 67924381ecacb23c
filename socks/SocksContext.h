#pragma once
// The per-client state of the SOCKS service: what the request reader learned about the client.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/TCPServer.h"

class TIdCustomSocksServer;

class TIdSocksServerContext : public TIdContext {
  public:
    explicit TIdSocksServerContext(std::unique_ptr<TIdTCPConnection> connection)
        : TIdContext(std::move(connection)) {}

    // Address family of the far side: of the outbound connection or BIND listener, and of the
    // address in SOCKS5 replies.
    TIdIPVersion IPVersion() const { return ipVersion_; }
    // SOCKS4 user id, or SOCKS5 login name.
    const std::string& Username() const { return username_; }
    // SOCKS5 login password; always empty for SOCKS4.
    const std::string& Password() const { return password_; }
    // The client's first byte.
    uint8_t SocksVersion() const { return socksVersion_; }

  private:
    // Only the server's request readers fill these in; handlers read them.
    friend class TIdCustomSocksServer;

    TIdIPVersion ipVersion_ = Id_IPv4;
    std::string username_;
    std::string password_;
    uint8_t socksVersion_ = 0;
};
