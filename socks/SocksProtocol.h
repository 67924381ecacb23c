#pragma once
// Wire values of SOCKS4, SOCKS4a and SOCKS5, and the writers of every message the server sends.

#include <cstdint>
#include <span>
#include <string>

#include "runtime/Socket.h"
#include "socks/SocksContext.h"

inline constexpr uint8_t kSocks4Version = 4;
inline constexpr uint8_t kSocks5Version = 5;

// Commands, the same numbers in both versions.
inline constexpr uint8_t kSocksCmdConnect = 1;
inline constexpr uint8_t kSocksCmdBind = 2;

// SOCKS4 reply codes. 93 is the wire's "user id not confirmed"; this server sends it for every
// refusal that is not a failed attempt to reach the far side (login, command, BIND wait).
inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;
inline constexpr uint8_t kSocks4Refused = 93;

// SOCKS5 reply codes.
inline constexpr uint8_t kSocks5Succeeded = 0;
inline constexpr uint8_t kSocks5GeneralFailure = 1;
inline constexpr uint8_t kSocks5NotAllowed = 2;
inline constexpr uint8_t kSocks5HostUnreachable = 4;
inline constexpr uint8_t kSocks5CommandNotSupported = 7;
inline constexpr uint8_t kSocks5AddressTypeNotSupported = 8;

// SOCKS5 authentication methods and login status.
inline constexpr uint8_t kSocks5MethodNone = 0;
inline constexpr uint8_t kSocks5MethodUsernamePassword = 2;
inline constexpr uint8_t kSocks5MethodNoneAcceptable = 0xFF;
inline constexpr uint8_t kSocks5LoginVersion = 1;
inline constexpr uint8_t kSocks5LoginAccepted = 0;
inline constexpr uint8_t kSocks5LoginRefused = 1;

// SOCKS5 address types.
inline constexpr uint8_t kSocks5AtypIPv4 = 1;
inline constexpr uint8_t kSocks5AtypDomainName = 3;
inline constexpr uint8_t kSocks5AtypIPv6 = 4;

// The command, destination port and destination host (dotted IPv4, IPv6 text or a host name)
// that a request reader hands to a command.
struct TIdSocksRequest {
    uint8_t Command = 0;
    uint16_t Port = 0;
    std::string Host;
};

// 4 bytes for Id_IPv4, 16 for Id_IPv6: the address in network byte order when `text` is a literal
// address of that version, otherwise all zero (empty text, a host name, the other version).
TIdBytes AddressToBytes(const std::string& text, TIdIPVersion version);

// Address texts as the request readers produce them: "a.b.c.d" without leading zeros, and eight
// groups of four upper-case hexadecimal digits with no shortening.
std::string Socks4AddressText(std::span<const uint8_t, 4> address);
std::string Socks5IPv6Text(std::span<const uint8_t, 16> address);

// SOCKS4 reply, 8 bytes: 0, code, port, IPv4 address of `host` (zero unless a dotted IPv4 literal).
void SendSocks4Reply(TIdSocksServerContext& context, uint8_t code, const std::string& host = {},
                     uint16_t port = 0);
// SOCKS5 reply, 10 or 22 bytes: 5, code, 0, ATYP and address after the context's IPVersion, port.
void SendSocks5Reply(TIdSocksServerContext& context, uint8_t code, const std::string& host = {},
                     uint16_t port = 0);
// SOCKS5 method choice: 5, method.
void SendMethodChoice(TIdSocksServerContext& context, uint8_t method);
// SOCKS5 login status: 1, status.
void SendLoginStatus(TIdSocksServerContext& context, uint8_t status);
