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
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
    const auto value = ParseInt64(text);
    if (!value || *value < 0 || *value > 65535) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

}  // namespace httpproxy
