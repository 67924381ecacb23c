/*
 * Provides UTF-8 validation and repair, ASCII case mapping, trimming, line splitting and strict
 * integer parsing. IsValidUtf8 and SanitizeUtf8 both step through the text with
 * Utf8SequenceLength, one well-formed sequence at a time. The first stops at the first ill-formed
 * byte; the second replaces that byte and moves on by one.
 */
#include "platform/Text.h"

#include <cstdint>

#include "runtime/Text.h"

namespace platform {

namespace {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when it is ill-formed.
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    // Bytes 0x80 to 0xC1 cannot lead a sequence: continuation bytes and the overlong two-byte
    // leads C0 and C1 reach the final return 0, and so do F5 and above.
    if (lead < 0x80) return 1;
    size_t length;
    // Only the second byte's range is narrowed; that alone rejects overlong three- and four-byte
    // forms, the surrogates under ED and code points past U+10FFFF under F4.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as ill-formed.
    if (pos + length > text.size()) return 0;
    if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string SanitizeUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            // Advancing one byte means a truncated sequence such as E2 82 at the end becomes two
            // replacement characters, one for each byte.
            ++pos;
        } else {
            result.append(text.substr(pos, length));
            pos += length;
        }
    }
    return result;
}

std::string Trim(std::string_view text) {
    return std::string(::Trim(text));
}

std::string AsciiLower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = LowerAscii(c);
    return result;
}

std::string AsciiUpper(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = UpperAscii(c);
    return result;
}

std::string_view SkipUtf8Bom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] != '\r' && text[pos] != '\n') continue;
        lines.emplace_back(text.substr(start, pos - start));
        // CR directly followed by LF is one break, while CR CR or LF LF gives an empty line
        // between them, as "a\n\nb" gives "a", "", "b".
        if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
        start = pos + 1;
    }
    // Text without a final break still keeps its last line; empty text gives no lines at all.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

bool TryParseInt(std::string_view text, int& value) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    long long parsed = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + (c - '0');
        // Stopping above 2147483648 keeps the accumulator from overflowing and still lets
        // -2147483648 through; the check after negation then rejects +2147483648.
        if (parsed > 2147483648LL) return false;
    }
    if (negative) parsed = -parsed;
    if (parsed > 2147483647LL) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace platform
