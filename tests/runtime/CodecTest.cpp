/*
 * Checks the runtime ASCII codec. AsciiDecode keeps bytes up to 0x7F, NUL included, and turns each
 * higher byte into one U+FFFD. AsciiEncode writes one '?' for each UTF-16 code unit of a non-ASCII
 * character.
 */
#include <gtest/gtest.h>

#include "runtime/Connection.h"

TEST(AsciiCodec, DecodeTurnsHighBytesIntoReplacementCharacter) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"plain ascii\x01\x7f", "plain ascii\x01\x7f"},
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(AsciiDecode(c.bytes), c.text) << c.bytes;
}

TEST(AsciiCodec, EncodeWritesOneQuestionMarkPerUtf16CodeUnit) {
    struct Case {
        const char* what;
        std::string text, bytes;
    } cases[] = {
        {"ascii unchanged", "GET / HTTP/1.1", "GET / HTTP/1.1"},
        {"two-byte character", "caf\xC3\xA9", "caf?"},
        {"three-byte character (U+FFFD)",
         "a\xEF\xBF\xBD"
         "b",
         "a?b"},
        {"outside the basic plane: a surrogate pair", "\xF0\x9F\x98\x80", "??"},
        {"stray continuation byte", "x\x80y", "x?y"},
        {"truncated sequence at the end", "x\xE2\x82", "x??"},
    };
    // A character outside the basic plane takes two UTF-16 units, so it gives two marks. A stray
    // or leftover byte counts as one unit, so a cut two-byte tail gives two marks.
    for (const auto& c : cases) EXPECT_EQ(AsciiEncode(c.text), c.bytes) << c.what;
}

TEST(AsciiCodec, ReadThenWriteTurnsEveryHighByteIntoOneQuestionMark) {
    // Decoding turns each high byte into one U+FFFD, and encoding then turns each of those into
    // one '?'.
    EXPECT_EQ(AsciiEncode(AsciiDecode("GET /\x80\xff HTTP")), "GET /?? HTTP");
}
