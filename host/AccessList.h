#pragma once
// Which client addresses a service serves: a list of networks in CIDR form.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Exceptions.h"

class EInvalidClientNetwork : public EIdException {
  public:
    explicit EInvalidClientNetwork(const std::string& entry)
        : EIdException("Not a network in CIDR form in the allowed clients list: \"" + entry + "\"") {}
};

class EEmptyClientList : public EIdException {
  public:
    EEmptyClientList() : EIdException("The allowed clients list names no network.") {}
};

class TClientAccessList {
  public:
    // Loopback and the private and link-local ranges of both families (IPv6: loopback, unique local
    // and link-local): a proxy reachable only from its own networks.
    static constexpr std::string_view kDefaultText =
        "127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,::1/128,fc00::/7,fe80::/10";

    // Comma-separated networks such as "10.0.0.0/8" or "::1/128"; blanks around entries and empty
    // entries are ignored, an address without a prefix length stands for itself alone, and host bits
    // below the prefix are ignored. "0.0.0.0/0" allows every IPv4 client, "::/0" every IPv6 one. Raises
    // EInvalidClientNetwork for a malformed entry and EEmptyClientList when no entry is left.
    static TClientAccessList Parse(std::string_view text);
    static TClientAccessList Default() { return Parse(kDefaultText); }

    // Whether a client with this peer address (numeric text) may be served. IPv4-mapped IPv6
    // addresses count as their IPv4 address; text that is no address is refused.
    bool Allows(std::string_view peerIP) const;

    // The list in canonical form ("10.0.0.0/8,...").
    std::string ToString() const;

  private:
    struct Network {
        bool ipv6 = false;
        std::array<uint8_t, 16> address{};
        int prefix = 0;
    };
    std::vector<Network> networks_;
};
