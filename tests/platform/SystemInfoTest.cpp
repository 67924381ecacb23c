/*
 * Checks how the operating-system description is built. OSNameFromOsRelease takes PRETTY_NAME from
 * os-release text, else NAME, removing single or double quotes and backslash escapes, and gives an
 * empty string when neither is present. FormatOSDescription takes the first two kernel-release
 * numbers as the version and the third as the build, and derives the bit width from the machine
 * name.
 */
#include <gtest/gtest.h>

#include "platform/SystemInfo.h"

namespace {

TEST(SystemInfoTest, DistributionNameFromOsRelease) {
    struct Case {
        const char* Name;
        const char* Text;
        const char* Expected;
    };
    const Case cases[] = {
        {"pretty name", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"name only", "# comment\nNAME=Fedora\nID=fedora\n", "Fedora"},
        {"single quotes and escapes", "PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
        {"escaped quote", "PRETTY_NAME=\"My \\\"Linux\\\"\"\n", "My \"Linux\""},
        {"nothing", "ID=x\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(platform::OSNameFromOsRelease(c.Text), c.Expected);
    }
}

TEST(SystemInfoTest, DescriptionShape) {
    // "6.1.0-18-amd64" gives version 6.1 and build 0, "5.15.84-v7+" gives 5.15 and 84, and a bare
    // "6" fills the missing parts with 0. "x86_64" and "aarch64" count as 64-bit, "armv7l" as
    // 32-bit.
    EXPECT_EQ(platform::FormatOSDescription("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "x86_64"),
              "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)");
    EXPECT_EQ(platform::FormatOSDescription("Raspbian", "5.15.84-v7+", "armv7l"),
              "Raspbian (Version 5.15, Build 84, 32-bit Edition)");
    EXPECT_EQ(platform::FormatOSDescription("Linux", "6", "aarch64"),
              "Linux (Version 6.0, Build 0, 64-bit Edition)");

    // The running system's text is not known in advance, so only its shape is checked.
    const std::string running = platform::OperatingSystemDescription();
    EXPECT_NE(running.find(" (Version "), std::string::npos) << running;
    EXPECT_NE(running.find("-bit Edition)"), std::string::npos) << running;
}

TEST(SystemInfoTest, Md5InUpperCaseHex) {
    // Digests are printed as 32 upper-case hex digits.
    EXPECT_EQ(platform::Md5HexUpper(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(platform::Md5HexUpper("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace
