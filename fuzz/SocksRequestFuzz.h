#pragma once
// The SOCKS service's handling of one client up to its command, fed from memory. The commands
// only record what they were given, so nothing leaves the process. Input layout:
//   flags byte (bit 0: the bytes arrive one at a time; bit 1: logins required; bit 2: the login
//   hook refuses; bit 3: SOCKS4 off; bit 4: SOCKS5 off), then the client's bytes after the version
//   byte, which the target supplies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "socks/SocksServer.h"

namespace fuzzing {

class RecordingSocksServer : public TIdCustomSocksServer {
  public:
    void RunConnectCommand(TIdSocksServerContext& context, std::string host, uint16_t) override {
        Check(context, host);
    }
    void RunBindCommand(TIdSocksServerContext& context, std::string host, uint16_t) override {
        Check(context, host);
    }
    std::unique_ptr<TIdContext> NewContext(std::unique_ptr<TIdTCPConnection> connection) {
        return CreateContext(std::move(connection));
    }

  private:
    // A request that reached its command was read whole: the login and the host are at most as
    // long as the wire allows (255 bytes for SOCKS5 fields; a SOCKS4 line up to the line limit).
    static void Check(const TIdSocksServerContext& context, const std::string& host) {
        const size_t limit = context.SocksVersion() == kSocks5Version ? 255 * 3 : 16384 * 3;
        if (context.Username().size() > limit || context.Password().size() > limit || host.size() > limit) {
            std::abort();
        }
    }
};

inline int RunSocksRequest(uint8_t version, const uint8_t* data, size_t size) {
    static TIdServer<RecordingSocksServer> server;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string input(1, static_cast<char>(version));
    input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    server.NeedsAuthentication = (flags & 2) != 0;
    const bool refuse = (flags & 4) != 0;
    server.OnAuthenticate = [refuse](TIdSocksServerContext&, bool& authenticated) {
        authenticated = !refuse;
    };
    server.AllowSocks4 = (flags & 8) == 0;
    server.AllowSocks5 = (flags & 16) == 0;

    FedConnection client(input, (flags & 1) != 0);
    const auto context = server.NewContext(std::move(client.connection));
    try {
        server.ServeSocksClient(static_cast<TIdSocksServerContext&>(*context));
    } catch (const EIdException&) {
        // Every refusal and every short request ends the handling with one of the runtime's or
        // the service's own failures.
    }
    context->Connection().Disconnect();
    (void)client.Replies();
    return 0;
}

}  // namespace fuzzing
