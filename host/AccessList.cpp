/*
 * Parses a comma-separated CIDR list into networks with their host bits cleared, then answers
 * whether a peer address lies in one of them and prints the list back. Parse and Allows both read
 * addresses through ParseAddress, which turns IPv4-mapped IPv6 text into the plain IPv4 form. A
 * network matches only peers of its own family, and PrefixMatches compares the leading bits.
 */
#include "host/AccessList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "runtime/Text.h"

namespace {

// IPv4 uses the first 4 bytes and leaves the rest zero; IPv6 uses all 16.
struct Address {
    bool ipv6 = false;
    std::array<uint8_t, 16> bytes{};
};

std::optional<Address> ParseAddress(std::string_view text) {
    // inet_pton needs zero-terminated text, hence the copy.
    const std::string zeroTerminated(text);
    Address address;
    if (inet_pton(AF_INET, zeroTerminated.c_str(), address.bytes.data()) == 1) return address;
    if (inet_pton(AF_INET6, zeroTerminated.c_str(), address.bytes.data()) == 1) {
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
            std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
            std::memset(address.bytes.data() + 4, 0, 12);
            return address;
        }
        address.ipv6 = true;
        return address;
    }
    return std::nullopt;
}

// The prefix must lie in 0..128 so that the partial byte stays inside the array. For 12, byte 0 is
// compared whole, then byte 1 under mask 0xf0.
bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
    const int whole = prefix / 8;
    if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

TClientAccessList TClientAccessList::Parse(std::string_view text) {
    TClientAccessList list;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view entry = Trim(text.substr(0, comma));
        if (!entry.empty()) {
            const size_t slash = entry.find('/');
            const std::optional<Address> address = ParseAddress(Trim(entry.substr(0, slash)));
            if (!address) throw EInvalidClientNetwork(std::string(entry));
            const int maxPrefix = address->ipv6 ? 128 : 32;
            int prefix = maxPrefix;
            if (slash != std::string_view::npos) {
                const std::string_view digits = Trim(entry.substr(slash + 1));
                const char* last = digits.data() + digits.size();
                const auto [end, error] = std::from_chars(digits.data(), last, prefix);
                // from_chars takes no sign or blanks, so "/", "/+8" and "/8x" are refused, as is a
                // length above the family's maximum.
                if (digits.empty() || error != std::errc() || end != last || prefix < 0 || prefix > maxPrefix)
                    throw EInvalidClientNetwork(std::string(entry));
            }
            Network network;
            network.ipv6 = address->ipv6;
            network.prefix = prefix;
            // Keep the network part only, so ToString shows the network rather than the address given.
            for (size_t i = 0; i < network.address.size(); ++i) {
                const int bits = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
                network.address[i] = address->bytes[i] & static_cast<uint8_t>(0xff00 >> bits);
            }
            list.networks_.push_back(network);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Text of only commas and blanks is refused rather than becoming a list that allows nobody.
    if (list.networks_.empty()) throw EEmptyClientList();
    return list;
}

bool TClientAccessList::Allows(std::string_view peerIP) const {
    const std::optional<Address> address = ParseAddress(Trim(peerIP));
    if (!address) return false;
    for (const Network& network : networks_) {
        if (network.ipv6 == address->ipv6 && PrefixMatches(network.address, address->bytes, network.prefix))
            return true;
    }
    return false;
}

std::string TClientAccessList::ToString() const {
    std::string text;
    for (const Network& network : networks_) {
        char buffer[INET6_ADDRSTRLEN] = {};
        // For IPv4, inet_ntop reads only the first 4 bytes.
        inet_ntop(network.ipv6 ? AF_INET6 : AF_INET, network.address.data(), buffer, sizeof buffer);
        if (!text.empty()) text += ',';
        text += buffer;
        text += '/';
        text += std::to_string(network.prefix);
    }
    return text;
}
