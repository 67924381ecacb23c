/*
 * Tests reading an executable's version block. GetEXEVersionData finds the block in the file,
 * takes its first translation, and copies the string table named by that translation into
 * TEXEVersionData. On failure it raises EOSError carrying the system error code. ReadFixture
 * writes a block built by TVersionBlockBuilder into an ELF section named .versioninfo and reads it
 * back, so each case controls the block's shape exactly. The last test reads the test program's
 * own block and the version helpers built on it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "companion/VersionInfo.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/VersionResource.h"
#include "tests/platform/TestSupport.h"

namespace {

using platform::TVersionBlockBuilder;
using testsupport::TempDir;

// data is taken by value, so a case can preset fields and see which ones the read leaves alone.
TEXEVersionData ReadFixture(const TempDir& dir, const TVersionBlockBuilder& builder,
                            TEXEVersionData data = {}) {
    testsupport::WriteElfFile(dir / "fixture", ".versioninfo", builder.Build());
    GetEXEVersionData(dir / "fixture", data);
    return data;
}

TEST(GetEXEVersionDataTest, FillsEveryFieldOfTheFirstTranslation) {
    TempDir dir;
    TVersionBlockBuilder builder;
    // The string table is keyed by this translation's language and code page written as eight hex
    // digits, "040904E4".
    builder.AddTranslation(0x0409, 0x04E4);
    const char* names[] = {"CompanyName",    "FileDescription", "FileVersion",      "InternalName",
                           "LegalCopyright", "LegalTrademarks", "OriginalFileName", "ProductName",
                           "ProductVersion", "Comments",        "PrivateBuild",     "SpecialBuild"};
    for (const char* name : names) builder.AddString("040904E4", name, std::string("value of ") + name);
    const TEXEVersionData data = ReadFixture(dir, builder);
    const std::string* fields[] = {&data.CompanyName,      &data.FileDescription, &data.FileVersion,
                                   &data.InternalName,     &data.LegalCopyright,  &data.LegalTrademarks,
                                   &data.OriginalFileName, &data.ProductName,     &data.ProductVersion,
                                   &data.Comments,         &data.PrivateBuild,    &data.SpecialBuild};
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(*fields[i], std::string("value of ") + names[i]);
}

// These cases show that the table key's hex digits match in any letter case and that
// "OriginalFilename" fills OriginalFileName. Only the first translation's table is read, and a
// table for another translation is ignored. Fields absent from the table keep their previous
// values.
TEST(GetEXEVersionDataTest, BlockShapesSeenOnRealFiles) {
    struct Case {
        const char* Name;
        TVersionBlockBuilder Builder;
        std::string CompanyName;
        std::string OriginalFileName;
        std::string ProductName;
    };
    const std::vector<Case> cases = {
        {"string table keyed in lower-case hex",
         TVersionBlockBuilder()
             .AddTranslation(0x0409, 0x04E4)
             .AddString("040904e4", "CompanyName", "QUENDRA"),
         "QUENDRA", "", "preset"},
        {"OriginalFilename with a lower-case n",
         TVersionBlockBuilder()
             .AddTranslation(0x0409, 0x04E4)
             .AddString("040904E4", "OriginalFilename", "proxy.exe"),
         "preset", "proxy.exe", "preset"},
        {"two translations: only the first counts",
         TVersionBlockBuilder()
             .AddTranslation(0x0407, 0x04B0)
             .AddTranslation(0x0409, 0x04E4)
             .AddString("040904E4", "CompanyName", "Second")
             .AddString("040904E4", "ProductName", "Second")
             .AddString("040704B0", "CompanyName", "First"),
         "First", "", "preset"},
        {"missing fields keep their values",
         TVersionBlockBuilder()
             .AddTranslation(0x0409, 0x04E4)
             .AddString("040904E4", "ProductName", "Proxy Server"),
         "preset", "", "Proxy Server"},
        {"table of another translation only",
         TVersionBlockBuilder().AddTranslation(0x0409, 0x04E4).AddString("040904B0", "CompanyName", "Other"),
         "preset", "", "preset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        TEXEVersionData preset;
        preset.CompanyName = "preset";
        preset.ProductName = "preset";
        const TEXEVersionData data = ReadFixture(dir, c.Builder, preset);
        EXPECT_EQ(data.CompanyName, c.CompanyName);
        EXPECT_EQ(data.OriginalFileName, c.OriginalFileName);
        EXPECT_EQ(data.ProductName, c.ProductName);
    }
}

// Each failure raises EOSError whose message is the code line followed by the system's text for
// that code. No block section or no translation gives ENODATA, a file that is not ELF gives
// ENOEXEC, and a missing file gives ENOENT.
TEST(GetEXEVersionDataTest, FailuresCarryTheSystemErrorText) {
    TempDir dir;
    testsupport::WriteElfFile(dir / "no-block", ".data", {std::byte{1}, std::byte{2}});
    testsupport::WriteElfFile(dir / "no-translation", ".versioninfo",
                              TVersionBlockBuilder().AddString("040904E4", "CompanyName", "QUENDRA").Build());
    testsupport::WriteFile(dir / "not-elf",
                           "#!/bin/sh\necho this is a script, not an executable with a block\n");
    struct Case {
        const char* Name;
        int Error;
    };
    const Case cases[] = {
        {"no-block", ENODATA}, {"no-translation", ENODATA}, {"not-elf", ENOEXEC}, {"missing", ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TEXEVersionData data;
        try {
            GetEXEVersionData(dir / c.Name, data);
            ADD_FAILURE() << "no failure raised";
        } catch (const platform::EOSError& failure) {
            EXPECT_EQ(failure.ErrorCode(), c.Error);
            EXPECT_EQ(std::string(failure.what()), "System Error.  Code: " + std::to_string(c.Error) + ".\n" +
                                                       platform::SystemErrorText(c.Error));
        }
        // No field is filled before the failure is raised.
        EXPECT_EQ(data.CompanyName, "");
    }
}

TEST(ApplicationIdentityTest, ThisTestProgramCarriesTheShippedBlock) {
    // The test executable gets its block through proxy_embed_version_info, as the programs do.
    const std::string self = platform::ExecutablePath();
    TEXEVersionData data;
    GetEXEVersionData(self, data);
    EXPECT_EQ(data.CompanyName, "QUENDRA");
    EXPECT_EQ(data.ProductName, "Proxy Server");
    EXPECT_EQ(data.FileVersion, "1.2.0.0");
    EXPECT_EQ(data.OriginalFileName, "companion_tests");
    EXPECT_EQ(data.FileDescription, "Companion services tests");

    // GetEXEFileVersion splits the block's file version into parts. VersionText keeps only major
    // and minor, so {10, 0, 7, 9} prints "10.0".
    const TFileVersion version = GetEXEFileVersion(self);
    EXPECT_EQ(version.Major, 1);
    EXPECT_EQ(version.Minor, 2);
    EXPECT_EQ(VersionText(version), "1.2");
    EXPECT_EQ(VersionText({10, 0, 7, 9}), "10.0");

    // DisplayName joins the company and product names with " - ", and VersionText keeps major and
    // minor only.
    const TApplicationIdentity identity = ReadApplicationIdentity(self);
    EXPECT_EQ(identity.DisplayName(), "QUENDRA - Proxy Server");
    EXPECT_EQ(identity.VersionText, "1.2");

    std::vector<std::byte> block;
    int error = 0;
    // The raw block is read again to check that its first translation is the language and
    // code-page pair the shipped block declares.
    ASSERT_TRUE(platform::GetFileVersionInfo(self, block, error));
    const auto translations = platform::QueryTranslations(block);
    ASSERT_TRUE(translations);
    EXPECT_EQ((*translations)[0].Language, 0x0409);
    EXPECT_EQ((*translations)[0].CodePage, 0x04E4);
}

}  // namespace
