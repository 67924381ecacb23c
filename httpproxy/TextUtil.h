#pragma once
// Number parsing shared by the HTTP proxy's parsers (case and trimming rules: runtime/Text.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpproxy {

// A whole decimal number with an optional sign and nothing else; nothing on overflow.
std::optional<int64_t> ParseInt64(std::string_view text);
// A port number 0..65535 written in decimal; nothing for anything else.
std::optional<uint16_t> ParsePort(std::string_view text);

// Standard base64 (RFC 4648, with or without "=" padding) to bytes; nothing for any other text.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace httpproxy
