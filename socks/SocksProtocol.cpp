/*
 * Builds the byte messages the SOCKS server writes and the address texts its request readers
 * produce. Each Send function assembles one vector and writes it to the context's connection with
 * a single Write. Address fields come from AddressToBytes, so a host that is not a literal of the
 * wanted family goes out as zeros.
 */
#include "socks/SocksProtocol.h"

#include <arpa/inet.h>

#include <cstdio>

TIdBytes AddressToBytes(const std::string& text, TIdIPVersion version) {
    const bool v6 = version == Id_IPv6;
    TIdBytes bytes(v6 ? 16 : 4, 0);
    // inet_pton takes exactly the literal forms (dotted quad, IPv6 text) and nothing else, so a host
    // name, an empty text or an address of the other family leaves the zeros in place.
    TIdBytes parsed(bytes.size());
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), parsed.data()) == 1) bytes = parsed;
    return bytes;
}

std::string Socks4AddressText(std::span<const uint8_t, 4> address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return text;
}

std::string Socks5IPv6Text(std::span<const uint8_t, 16> address) {
    std::string text;
    // Eight groups of four digits plus seven colons make 39 characters.
    text.reserve(39);
    for (size_t group = 0; group < 8; ++group) {
        char digits[5];
        // Each group is two bytes in order, so 0x20 then 0x01 give 2001, and leading zeros stay.
        std::snprintf(digits, sizeof digits, "%02X%02X", address[2 * group], address[2 * group + 1]);
        if (group > 0) text += ':';
        text += digits;
    }
    return text;
}

namespace {

void AppendPort(TIdBytes& bytes, uint16_t port) {
    // High byte first: port 1080 (0x0438) goes out as 0x04, 0x38.
    bytes.push_back(static_cast<uint8_t>(port >> 8));
    bytes.push_back(static_cast<uint8_t>(port & 0xFF));
}

void AppendAddress(TIdBytes& bytes, const std::string& host, TIdIPVersion version) {
    const TIdBytes address = AddressToBytes(host, version);
    bytes.insert(bytes.end(), address.begin(), address.end());
}

}  // namespace

void SendSocks4Reply(TIdSocksServerContext& context, uint8_t code, const std::string& host, uint16_t port) {
    TIdBytes reply{0, code};
    reply.reserve(8);
    AppendPort(reply, port);
    AppendAddress(reply, host, Id_IPv4);
    context.Connection().Write(reply);
}

void SendSocks5Reply(TIdSocksServerContext& context, uint8_t code, const std::string& host, uint16_t port) {
    const TIdIPVersion version = context.IPVersion();
    // Unlike SOCKS4, the address comes before the port, so an IPv6 reply is 4 + 16 + 2 bytes.
    TIdBytes reply{kSocks5Version, code, 0, version == Id_IPv6 ? kSocks5AtypIPv6 : kSocks5AtypIPv4};
    reply.reserve(22);
    AppendAddress(reply, host, version);
    AppendPort(reply, port);
    context.Connection().Write(reply);
}

void SendMethodChoice(TIdSocksServerContext& context, uint8_t method) {
    context.Connection().Write(TIdBytes{kSocks5Version, method});
}

void SendLoginStatus(TIdSocksServerContext& context, uint8_t status) {
    context.Connection().Write(TIdBytes{kSocks5LoginVersion, status});
}
