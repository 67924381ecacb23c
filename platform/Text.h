#pragma once
// Small text helpers shared by the stand-ins: UTF-8 checks, the trimming rule the program uses
// everywhere (white space and control characters, that is every byte up to 0x20), ASCII case.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// `text` without the bytes 0x00 to 0x20 at either end, as a string of its own (runtime/Text.h
// has the comparisons and the view form).
std::string Trim(std::string_view text);

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Drops a leading UTF-8 byte-order mark.
std::string_view SkipUtf8Bom(std::string_view text);

// Splits at CR LF, LF or CR. A final line break does not start another (empty) line.
std::vector<std::string> SplitLines(std::string_view text);

// Reads a decimal integer: an optional sign, then digits only, within the range of int.
bool TryParseInt(std::string_view text, int& value);

}  // namespace platform
