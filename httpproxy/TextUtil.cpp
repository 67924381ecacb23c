/*
 * Parses signed decimal numbers and port numbers, and decodes base64 text into bytes. None of them
 * throws: input they cannot take gives an empty optional.
 */
#include "httpproxy/TextUtil.h"

#include <limits>

namespace httpproxy {

std::optional<int64_t> ParseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits too.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks that value*10-digit stays at or above kMin without overflowing; division
        // truncates toward zero, which rounds this negative bound up.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // Only "-9223372036854775808" can reach kMin; the same digits without "-" have no positive
    // int64 value.
    if (value == kMin) return std::nullopt;
    return -value;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
    const auto value = ParseInt64(text);
    if (!value || *value < 0 || *value > 65535) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // After the padding is stripped, a single leftover character holds six bits, less than a byte,
    // so the text is refused.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            return std::nullopt;
        }
        bits = bits << 6 | static_cast<uint32_t>(value);
        // Four characters carry 24 bits, which are written out as three bytes.
        if (++count == 4) {
            bytes.push_back(static_cast<char>(bits >> 16));
            bytes.push_back(static_cast<char>(bits >> 8 & 0xFF));
            bytes.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // Bits below the last whole byte are dropped: two characters (12 bits) give one byte and three
    // (18 bits) give two. Six characters decode to four bytes.
    if (count == 2) bytes.push_back(static_cast<char>(bits >> 4));
    if (count == 3) {
        bytes.push_back(static_cast<char>(bits >> 10));
        bytes.push_back(static_cast<char>(bits >> 2 & 0xFF));
    }
    return bytes;
}

}  // namespace httpproxy
