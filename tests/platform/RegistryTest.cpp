/*
 * Checks TRegistry, which keeps registry-style keys as sections of an INI file. OpenKey selects a
 * key path and creates the file and its folders only when asked to create. Each WriteString
 * reaches the file at once, so another TRegistry on the same file sees it. Values keep their
 * blanks, and a missing value reads as a result that tests false.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "tests/platform/TestSupport.h"

namespace {

using testsupport::TempDir;

TEST(RegistryTest, CreatesKeysAndKeepsValuesAsText) {
    TempDir dir;
    const std::string file = dir / "config/user-registry/HKEY_CURRENT_USER.ini";  // folders made on demand
    platform::TRegistry registry(file);
    // Opening without create on a missing store fails and leaves no file behind.
    EXPECT_FALSE(registry.OpenKey("SOFTWARE\\Vendor\\App\\Settings", false));
    EXPECT_FALSE(testsupport::Exists(file));
    // Backslashes at both ends of the path are dropped, as CurrentPath shows.
    EXPECT_TRUE(registry.OpenKey("\\SOFTWARE\\Vendor\\App\\Settings\\", true));
    EXPECT_EQ(registry.CurrentPath(), "SOFTWARE\\Vendor\\App\\Settings");

    registry.WriteString("Value", "  blanks kept  ");
    registry.WriteString("Number", "5");
    EXPECT_EQ(registry.ReadString("value"), "  blanks kept  ");
    EXPECT_FALSE(registry.ReadString("Missing"));
    EXPECT_THROW(registry.WriteString("Bad", "two\nlines"), platform::EIniInvalidEntry);

    // A second object reads only from the file, so this proves the writes were stored there.
    platform::TRegistry other(file);
    EXPECT_TRUE(other.OpenKey("software\\vendor\\app\\settings", false));  // case does not matter
    EXPECT_EQ(other.ReadString("NUMBER"), "5");
    EXPECT_EQ(testsupport::ReadFile(file),
              "\xEF\xBB\xBF[SOFTWARE\\Vendor\\App\\Settings]\r\nValue=  blanks kept  \r\nNumber=5\r\n\r\n");
}

// For example, Numbered("Key", 3) gives "Key3".
std::string Numbered(const char* prefix, int number) {
    std::string text = prefix;
    text += std::to_string(number);
    return text;
}

TEST(RegistryTest, WritesFromSeveralWritersAreAllKept) {
    TempDir dir;
    const std::string file = dir / "HKEY_CURRENT_USER.ini";
    constexpr int kWriters = 4, kValues = 25;
    {
        // The jthreads join when the vector leaves scope at the closing brace, so every write is
        // done before the reader opens the file.
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                // All writers share one file, each under its own key, so 4 × 25 = 100 values must
                // all survive.
                platform::TRegistry registry(file);  // each writer has its own view, like another process
                registry.OpenKey(Numbered("Key", w), true);
                for (int v = 0; v < kValues; ++v) registry.WriteString(Numbered("V", v), std::to_string(w));
            });
        }
    }
    platform::TRegistry reader(file);
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_TRUE(reader.OpenKey(Numbered("Key", w), false));
        for (int v = 0; v < kValues; ++v) EXPECT_EQ(reader.ReadString(Numbered("V", v)), std::to_string(w));
    }
}

TEST(RegistryTest, DamagedOrMissingStoreReadsAsEmpty) {
    TempDir dir;
    const std::string file = dir / "HKEY_CURRENT_USER.ini";
    testsupport::WriteFile(file, "[Key]\r\nValue=\xFF\r\n");
    platform::TRegistry registry(file);
    // A store that fails UTF-8 parsing reads as empty. Opening with create rewrites it from an
    // empty document, which drops the old value.
    EXPECT_FALSE(registry.OpenKey("Key", false));
    EXPECT_TRUE(registry.OpenKey("Key", true));  // the rewrite repairs the store
    EXPECT_FALSE(registry.ReadString("Value"));
    registry.WriteString("Value", "new");
    EXPECT_EQ(registry.ReadString("Value"), "new");

    // A default-constructed registry has no open key, so a write throws ERegistryNoKey.
    platform::TRegistry none;
    EXPECT_THROW(none.WriteString("Value", "x"), platform::ERegistryNoKey);
}

}  // namespace
