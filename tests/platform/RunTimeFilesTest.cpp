// The lookup of run-time files: beside the executable first, then the installed share folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Files.h"
#include "platform/RunTimeFiles.h"
#include "tests/platform/TestSupport.h"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

struct LookupCase {
    const char* Name;
    bool Beside;           // the file exists in bin/
    bool Installed;        // the file exists in share/proxy-server/
    const char* Expected;  // relative to the tree's root
};

TEST(RunTimeFilesTest, BesideTheExecutableElseTheInstalledShareFolder) {
    const LookupCase cases[] = {
        {"beside only (build tree)", true, false, "bin/license.txt"},
        {"installed only", false, true, "share/proxy-server/license.txt"},
        {"beside wins over installed", true, true, "bin/license.txt"},
        {"neither: the place beside", false, false, "bin/license.txt"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir tree;
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "share/proxy-server");
        if (c.Beside) testsupport::WriteFile(tree / "bin/license.txt", "beside");
        if (c.Installed) testsupport::WriteFile(tree / "share/proxy-server/license.txt", "installed");
        EXPECT_EQ(platform::RunTimeFilePath(tree / "bin", "license.txt"), tree / c.Expected);
    }
}

TEST(RunTimeFilesTest, FindsFoldersToo) {
    TempDir tree;
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share/proxy-server/Languages");
    EXPECT_EQ(platform::RunTimeFilePath(tree / "bin", "Languages"), tree / "share/proxy-server/Languages");
}

TEST(RunTimeFilesTest, TheBuildTreeHasTheFilesBesideTheTestedPrograms) {
    // Tests run from build/tests; the files the programs use sit in build/bin.
    const std::string bin = platform::ExecutableFolder() + "/../bin";
    EXPECT_TRUE(platform::FileExists(bin + "/license.txt"));
    EXPECT_TRUE(platform::FileExists(platform::RunTimeFilePath(bin, "Languages") + "/LanguageCodes.csv"));
}

}  // namespace
