/*
 * Checks the choice of data folder, TSettingsStore and ResetToDefaults. IsFolderWritable probes
 * with a "chk.tmp" file that does not stay. A leftover file of that name makes the folder count as
 * not writable, and ChooseDataFolder then uses a per-user folder below appData, creating it.
 * TSettingsStore writes nothing on opening, deletes a file that is not UTF-8, and rewrites the
 * whole file on each set. ResetToDefaults deletes the settings, starts a new instance with no
 * arguments, and asks the running one to end only after that start succeeds.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/Errors.h"
#include "platform/Settings.h"
#include "tests/platform/TestSupport.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The byte-order mark that each settings file written by the store begins with.
constexpr const char* kBom = "\xEF\xBB\xBF";

TEST(DataFolderTest, WritableProgramFolderIsTheDataFolder) {
    TempDir program, appData;
    EXPECT_TRUE(platform::IsFolderWritable(program.Path()));
    // A trailing slash on the path does not change the probe's answer.
    EXPECT_TRUE(platform::IsFolderWritable(program.Path() + "/"));
    EXPECT_FALSE(Exists(program / "chk.tmp"));  // the probe does not stay
    // The chosen folder comes back with a trailing slash, ready for a file name to be appended.
    EXPECT_EQ(platform::ChooseDataFolder(program.Path(), appData.Path(), "QUENDRA", "Proxy Server"),
              program.Path() + "/");
    // Choosing the program folder creates nothing under appData.
    EXPECT_FALSE(Exists(appData / "QUENDRA"));
}

TEST(DataFolderTest, LeftoverProbeFileSendsTheProgramToThePerUserFolder) {
    TempDir program, appData;
    // A leftover chk.tmp that is not the probe's own makes the program folder count as not
    // writable.
    WriteFile(program / "chk.tmp", "");
    EXPECT_FALSE(platform::IsFolderWritable(program.Path()));
    EXPECT_EQ(platform::ChooseDataFolder(program.Path(), appData.Path(), "QUENDRA", "Proxy Server"),
              appData.Path() + "/QUENDRA/Proxy Server/");
    EXPECT_TRUE(platform::IsFolderWritable(appData / "QUENDRA/Proxy Server"));
    EXPECT_TRUE(Exists(program / "chk.tmp"));  // someone else's file is left alone
}

TEST(DataFolderTest, MissingProgramFolderIsNotWritableAndExistingPerUserFoldersAreFine) {
    TempDir appData;
    // The first level of the per-user path already exists, so creating the rest must accept an
    // existing parent.
    ASSERT_EQ(::mkdir((appData / "QUENDRA").c_str(), 0700), 0);
    EXPECT_FALSE(platform::IsFolderWritable(appData / "no-such-folder"));
    EXPECT_EQ(
        platform::ChooseDataFolder(appData / "no-such-folder", appData.Path(), "QUENDRA", "Proxy Server"),
        appData.Path() + "/QUENDRA/Proxy Server/");
}

TEST(SettingsStoreTest, FirstToggleWritesTheExactFile) {
    TempDir data;
    // Here the folder is passed with a trailing slash, elsewhere without, and both locate
    // settings.ini.
    platform::TSettingsStore settings(data.Path() + "/");
    EXPECT_FALSE(settings.MinimizeToSystemTray());
    EXPECT_FALSE(Exists(data / "settings.ini"));  // opening writes nothing

    settings.SetMinimizeToSystemTray(true);
    EXPECT_TRUE(settings.MinimizeToSystemTray());
    EXPECT_EQ(ReadFile(data / "settings.ini"),
              std::string(kBom) + "[Settings]\r\nMinimizeToSystemTray=ON\r\n\r\n");

    // Turning the option off rewrites the key as "OFF" rather than removing it.
    settings.SetMinimizeToSystemTray(false);
    EXPECT_EQ(ReadFile(data / "settings.ini"),
              std::string(kBom) + "[Settings]\r\nMinimizeToSystemTray=OFF\r\n\r\n");
}

TEST(SettingsStoreTest, OnlyExactlyOnTurnsTheOptionOn) {
    struct Case {
        const char* Name;
        std::string File;
        bool On;
    };
    // Section and key names match ignoring case, and LF or CRLF both work. The value, though, is
    // compared byte for byte: only "ON" turns the option on, so "on" and "ON " give false.
    const Case cases[] = {
        {"as written", std::string(kBom) + "[Settings]\r\nMinimizeToSystemTray=ON\r\n\r\n", true},
        {"names in lower case", "[settings]\nminimizetosystemtray=ON\n", true},
        {"no byte-order mark, LF only", "[Settings]\nMinimizeToSystemTray=ON\n", true},
        {"value in lower case", "[Settings]\r\nMinimizeToSystemTray=on\r\n", false},
        {"value OFF", "[Settings]\r\nMinimizeToSystemTray=OFF\r\n", false},
        {"value with a trailing blank", "[Settings]\r\nMinimizeToSystemTray=ON \r\n", false},
        {"other section", "[Other]\r\nMinimizeToSystemTray=ON\r\n", false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir data;
        WriteFile(data / "settings.ini", c.File);
        EXPECT_EQ(platform::TSettingsStore(data.Path()).MinimizeToSystemTray(), c.On);
        // Reading a file that parses never deletes it.
        EXPECT_TRUE(Exists(data / "settings.ini"));  // a readable file is kept
    }
}

TEST(SettingsStoreTest, FileThatIsNotUtf8IsDeletedAndTheOptionIsOff) {
    TempDir data;
    // The one invalid byte drops the whole file, including its valid ON line.
    WriteFile(data / "settings.ini", "[Settings]\r\nMinimizeToSystemTray=ON\r\nName=M\xFCller\r\n");
    platform::TSettingsStore settings(data.Path());
    EXPECT_FALSE(settings.MinimizeToSystemTray());
    EXPECT_FALSE(Exists(data / "settings.ini"));

    settings.SetMinimizeToSystemTray(true);  // and the next write starts a clean file
    EXPECT_EQ(ReadFile(data / "settings.ini"),
              std::string(kBom) + "[Settings]\r\nMinimizeToSystemTray=ON\r\n\r\n");
}

TEST(SettingsStoreTest, UnreadableSettingsAreReplacedByDefaults) {
    TempDir data;
    // A folder named settings.ini cannot be read as a file, so the option falls back to its
    // default, off.
    ASSERT_EQ(::mkdir((data / "settings.ini").c_str(), 0700), 0);  // cannot be read as a file
    platform::TSettingsStore settings(data.Path());
    EXPECT_FALSE(settings.MinimizeToSystemTray());
}

TEST(SettingsStoreTest, FailedWriteIsReportedAndTheNewValueKept) {
    TempDir data;
    // The new value stays in memory even though the write throws, and a later set retries the
    // write once the folder exists.
    platform::TSettingsStore settings(data / "vanished");  // a data folder that does not exist
    EXPECT_THROW(settings.SetMinimizeToSystemTray(true), platform::EFCreateError);
    EXPECT_TRUE(settings.MinimizeToSystemTray());

    ASSERT_EQ(::mkdir((data / "vanished").c_str(), 0700), 0);
    settings.SetMinimizeToSystemTray(true);  // a later write stores it
    EXPECT_EQ(ReadFile(data / "vanished/settings.ini"),
              std::string(kBom) + "[Settings]\r\nMinimizeToSystemTray=ON\r\n\r\n");
}

TEST(ResetToDefaultsTest, DeletesTheSettingsStartsANewInstanceAndAsksToEnd) {
    TempDir data;
    WriteFile(data / "settings.ini", "[Settings]\r\nMinimizeToSystemTray=ON\r\n");
    // The "program": a script that notes that it ran and with which arguments.
    const std::string program = data / "program";
    // The script writes its argument count to a marker file beside itself, so the test can see the
    // instance ran with none.
    WriteFile(program, "#!/bin/sh\necho \"started $#\" > \"$(dirname \"$0\")/marker\"\n");
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

    bool terminateRequested = false;
    // ResetToDefaults returns the new process's id. The test waits on it to collect its exit
    // status.
    const pid_t instance =
        platform::ResetToDefaults(data.Path(), program, [&] { terminateRequested = true; });
    EXPECT_TRUE(terminateRequested);
    EXPECT_FALSE(Exists(data / "settings.ini"));

    int status = 0;
    ASSERT_EQ(::waitpid(instance, &status, 0), instance);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // "started 0" shows the new instance got no arguments.
    EXPECT_EQ(ReadFile(data / "marker"), "started 0\n");

    // The new instance comes up without settings.
    EXPECT_FALSE(platform::TSettingsStore(data.Path()).MinimizeToSystemTray());
}

TEST(ResetToDefaultsTest, WithoutSettingsFileAndWithoutProgram) {
    TempDir data;
    bool terminateRequested = false;
    // Starting a missing program throws EProcessStartError before the termination callback is
    // called.
    EXPECT_THROW(
        platform::ResetToDefaults(data.Path(), data / "no-program", [&] { terminateRequested = true; }),
        platform::EProcessStartError);
    EXPECT_FALSE(terminateRequested);  // the user keeps a running program
}

}  // namespace
