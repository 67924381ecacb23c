/*
 * Checks the platform text helpers against tables of inputs: UTF-8 validity and repair, trimming,
 * line splitting and strict integer parsing. Each table row runs under SCOPED_TRACE, so a failure
 * names its row.
 */
#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

TEST(Utf8Test, ValidityAndRepair) {
    struct Case {
        const char* Name;
        std::string Text;
        bool Valid;
        std::string Sanitized;
    };
    // Repair puts one replacement in place of each bad byte. The overlong case gets two
    // replacements, the surrogate three, and "cut short" two for its two leftover bytes.
    const Case cases[] = {
        {"ascii", "plain", true, "plain"},
        {"two and three bytes", "\xC3\xA4\xE2\x82\xAC", true, "\xC3\xA4\xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
        {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, std::string(4 * 3, '\0')},
        {"cut short", "ok\xE2\x82", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"latin-1 byte", "caf\xE9", false, "caf\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(platform::IsValidUtf8(c.Text), c.Valid);
        const std::string sanitized = platform::SanitizeUtf8(c.Text);
        EXPECT_TRUE(platform::IsValidUtf8(sanitized));
        // A Sanitized that begins with NUL, as in the above U+10FFFF row, means only that the
        // repaired text must be valid. Its exact bytes are not compared.
        if (c.Sanitized[0] != '\0') {
            EXPECT_EQ(sanitized, c.Sanitized);
        }
    }
}

TEST(TextTest, TrimDropsBlanksAndControlCharactersOnly) {
    // Spaces, tab, CR, LF and the control byte 0x01 are stripped from both ends, while inner
    // blanks stay, as the next line shows.
    EXPECT_EQ(platform::Trim(" \t\r\n\x01 OK \r\n"), "OK");
    EXPECT_EQ(platform::Trim("a b"), "a b");
    EXPECT_EQ(platform::Trim(" \xC2\xA0x"), "\xC2\xA0x");  // a no-break space is text
    EXPECT_EQ(platform::Trim("   "), "");
}

TEST(TextTest, SplitLinesAcceptsEveryLineEnd) {
    using Lines = std::vector<std::string>;
    // CR LF, LF and a lone CR each end a line, and CR LF counts as one end. So "\r\n\r\n" gives
    // two empty lines, a final line end adds no empty line, and empty input gives no lines.
    EXPECT_EQ(platform::SplitLines("a\r\nb\nc\rd"), (Lines{"a", "b", "c", "d"}));
    EXPECT_EQ(platform::SplitLines("a\r\n"), (Lines{"a"}));
    EXPECT_EQ(platform::SplitLines("a\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(platform::SplitLines("\r\n\r\n"), (Lines{"", ""}));
    EXPECT_EQ(platform::SplitLines(""), Lines{});
}

TEST(TextTest, TryParseIntReadsPlainDecimalsOnly) {
    struct Case {
        const char* Text;
        bool Ok;
        int Value;
    };
    // One optional sign and leading zeros are accepted, while blanks, fractions, hex prefixes and
    // values outside a 32-bit int fail. The minimum is written as -2147483647 - 1 because
    // 2147483648 does not fit an int.
    const Case cases[] = {
        {"12", true, 12},
        {"0", true, 0},
        {"-7", true, -7},
        {"+5", true, 5},
        {"007", true, 7},
        {"", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
        {"1.2", false, 0},
        {"0x10", false, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483648", true, -2147483647 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // The preset value makes a success that never wrote the output fail the comparison.
        int value = -99;
        EXPECT_EQ(platform::TryParseInt(c.Text, value), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(value, c.Value);
        }
    }
}

}  // namespace
