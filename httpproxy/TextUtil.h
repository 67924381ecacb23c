#pragma once
// Small text helpers shared by the HTTP proxy's parsers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpproxy {

// ASCII letters compared without regard to case; every other byte must be equal. Text read from
// the wire holds only ASCII and U+FFFD, so folding ASCII is all that matters.
bool SameTextIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Orders without regard to ASCII case (for sorting names).
bool LessIgnoringCase(std::string_view a, std::string_view b);

// Removes spaces and control characters (every byte up to 0x20) from the ends.
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);
std::string_view Trim(std::string_view text);

// A whole decimal number with an optional sign and nothing else; nothing on overflow.
std::optional<int64_t> ParseInt64(std::string_view text);
// A port number 0..65535 written in decimal; nothing for anything else.
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace httpproxy
