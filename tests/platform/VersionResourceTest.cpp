/*
 * Exercises the version-block code. A block made by TVersionBlockBuilder is queried by path, for
 * its fixed file info and for its translations. Cut and damaged copies must be refused without
 * reading past the buffer. ELF files that carry the block in a section are sized and loaded, with
 * an errno value for each failure. A build-time text description is parsed into a builder, and a
 * block is turned into C source.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Errors.h"
#include "platform/VersionResource.h"
#include "tests/platform/TestSupport.h"

namespace {

using platform::TVersionBlockBuilder;
using testsupport::TempDir;

// The one string table is named "040904E4" to match the single translation, language 0x0409 with
// code page 0x04E4, and the queries below use that name.
std::vector<std::byte> SampleBlock() {
    return TVersionBlockBuilder()
        .SetFileVersion(1, 2, 3, 4)
        .SetProductVersion(1, 2, 0, 0)
        .AddTranslation(0x0409, 0x04E4)
        .AddString("040904E4", "CompanyName", "QUENDRA")
        .AddString("040904E4", "ProductName", "Proxy Server")
        .AddString("040904E4", "Comments", "")  // an empty text is still a value
        .Build();
}

TEST(VersionBlockTest, QueriesByPathWithoutRegardToCase) {
    const std::vector<std::byte> block = SampleBlock();
    ASSERT_TRUE(platform::IsWellFormedVersionBlock(block));
    struct Case {
        const char* Path;
        std::optional<std::string> Value;
    };
    // Path names match without regard to case, and the leading and trailing backslashes are
    // optional. An absent key, a table for another language or a path running past a string each
    // give nullopt.
    const Case cases[] = {
        {"\\StringFileInfo\\040904E4\\CompanyName", "QUENDRA"},
        {"\\stringfileinfo\\040904e4\\PRODUCTNAME", "Proxy Server"},
        {"StringFileInfo\\040904E4\\ProductName\\", "Proxy Server"},
        {"\\StringFileInfo\\040904E4\\Comments", ""},
        {"\\StringFileInfo\\040904E4\\LegalTrademarks", std::nullopt},
        {"\\StringFileInfo\\040704E4\\CompanyName", std::nullopt},
        {"\\StringFileInfo\\040904E4\\CompanyName\\More", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(platform::QueryString(block, c.Path), c.Value);
    }

    const auto fixed = platform::QueryFixedFileInfo(block);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->FileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->FileVersionLS, 0x00030004u);
    const auto translations = platform::QueryTranslations(block);
    ASSERT_TRUE(translations);
    ASSERT_EQ(translations->size(), 1u);
    EXPECT_EQ((*translations)[0].Language, 0x0409);
    EXPECT_EQ((*translations)[0].CodePage, 0x04E4);
}

TEST(VersionBlockTest, DamagedBlocksAreRefusedNotOverrun) {
    const std::vector<std::byte> block = SampleBlock();
    // Every truncation is malformed: the root's length no longer fits.
    for (size_t length = 0; length < block.size(); ++length) {
        const std::span<const std::byte> cut(block.data(), length);
        EXPECT_FALSE(platform::IsWellFormedVersionBlock(cut)) << length;
        std::span<const std::byte> value;
        // Path queries on a cut block must fail too, not just the well-formedness check.
        EXPECT_FALSE(platform::VerQueryValue(cut, "\\StringFileInfo\\040904E4\\CompanyName", value))
            << length;
    }
    // Lengths that point past their parent.
    for (size_t at = 0; at + 4 <= block.size(); at += 4) {
        std::vector<std::byte> damaged = block;
        damaged[at + 3] = std::byte{0x7F};
        std::span<const std::byte> value;
        platform::VerQueryValue(damaged, "\\StringFileInfo\\040904E4\\ProductName", value);  // must not crash
        // A damaged copy may still answer the query. When it does, the returned span must end
        // inside the damaged buffer.
        if (platform::VerQueryValue(damaged, "\\StringFileInfo\\040904E4\\ProductName", value)) {
            EXPECT_LE(value.data() + value.size(), damaged.data() + damaged.size());
        }
    }
}

TEST(VersionFileTest, SizeLoadAndErrorsOfFiles) {
    TempDir dir;
    const std::vector<std::byte> block = SampleBlock();
    testsupport::WriteElfFile(dir / "le64", ".versioninfo", block);
    // Both files carry the same block, written with different flags. Each must report the block's
    // exact size and load it byte for byte.
    testsupport::WriteElfFile(dir / "be32", ".versioninfo", block, false, true);
    testsupport::WriteElfFile(dir / "nosection", ".text", block);
    testsupport::WriteElfFile(dir / "damaged", ".versioninfo",
                              std::vector<std::byte>(block.begin(), block.end() - 8));
    testsupport::WriteFile(dir / "text", "not an executable at all, but long enough to have a header");
    // The directory gives EISDIR. "missing" is never written, so it gives ENOENT.
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);

    for (const char* name : {"le64", "be32"}) {
        SCOPED_TRACE(name);
        int error = 0;
        EXPECT_EQ(platform::GetFileVersionInfoSize(dir / name, error), block.size());
        std::vector<std::byte> loaded;
        ASSERT_TRUE(platform::GetFileVersionInfo(dir / name, loaded, error));
        EXPECT_EQ(loaded, block);
    }

    struct Case {
        const char* Name;
        int SizeError;  // 0: the size is found
        int LoadError;
    };
    const Case cases[] = {
        {"nosection", ENODATA, ENODATA}, {"text", ENOEXEC, ENOEXEC}, {"missing", ENOENT, ENOENT},
        {"folder", EISDIR, EISDIR},      {"damaged", 0, EBADMSG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int error = 0;
        const uint32_t size = platform::GetFileVersionInfoSize(dir / c.Name, error);
        if (c.SizeError == 0) {
            EXPECT_GT(size, 0u);
        } else {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(error, c.SizeError);
        }
        std::vector<std::byte> loaded;
        // Resetting the error means the load's error is checked on its own, not carried over from
        // the size query.
        error = 0;
        EXPECT_FALSE(platform::GetFileVersionInfo(dir / c.Name, loaded, error));
        EXPECT_EQ(error, c.LoadError);
    }
}

TEST(VersionDescriptionTest, ReadsTheBuildTimeDescription) {
    // Lines starting with # are skipped, and a short version fills its missing parts with zero, so
    // 1.2 gives 0x00010002 and 0. Keys after StringTable= become strings of that table. A value
    // keeps its spaces and any further '='. Code pages are read as hex in either letter case, so
    // 04b0 gives 0x04B0.
    const TVersionBlockBuilder builder = platform::ParseVersionDescription(
        "# comment\n"
        "FileVersion=1.2\n"
        "ProductVersion=1.2.3.4\n"
        "Translation=0409 04E4\n"
        "Translation=0407 04b0\n"
        "StringTable=040904E4\n"
        "CompanyName=QUENDRA\n"
        "FileVersion=1.2.0.0\n"
        "Comments= a = b \n");
    const std::vector<std::byte> block = builder.Build();
    EXPECT_EQ(builder.FixedInfo().FileVersionMS, 0x00010002u);
    EXPECT_EQ(builder.FixedInfo().FileVersionLS, 0u);
    EXPECT_EQ(builder.FixedInfo().ProductVersionLS, 0x00030004u);
    EXPECT_EQ(platform::QueryTranslations(block)->size(), 2u);
    EXPECT_EQ((*platform::QueryTranslations(block))[1].CodePage, 0x04B0);
    EXPECT_EQ(platform::QueryString(block, "\\StringFileInfo\\040904E4\\FileVersion"), "1.2.0.0");
    EXPECT_EQ(platform::QueryString(block, "\\StringFileInfo\\040904E4\\Comments"), " a = b ");

    // Each of these must throw: a non-numeric part, five parts, a part beyond 16 bits, a
    // translation missing its code page or with a non-hex one, an unknown key, a line without '='
    // and an empty table name.
    for (const char* bad :
         {"FileVersion=1.x", "FileVersion=1.2.3.4.5", "FileVersion=70000", "Translation=0409",
          "Translation=0409 zz", "Unknown=1", "no equals", "StringTable="}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(platform::ParseVersionDescription(bad), platform::EVersionDescriptionError);
    }
}

TEST(VersionDescriptionTest, CSourcePlacesTheBlockInItsSection) {
    const std::string source =
        platform::VersionBlockCSource(std::vector<std::byte>{std::byte{0x01}, std::byte{0xAB}});
    // The generated source must put the array in the .versioninfo section and write each byte as
    // lowercase hex followed by a comma.
    EXPECT_NE(source.find("section(\".versioninfo\")"), std::string::npos);
    EXPECT_NE(source.find("0x01, 0xab,"), std::string::npos);
}

}  // namespace
