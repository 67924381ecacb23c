/*
 * Checks the INI document and its file-backed wrapper. WriteString groups keys under
 * case-insensitive section names and refuses entries the text format cannot hold, and Serialize
 * emits sections in first-write order. Parse reads that text back, skips lines it cannot use and
 * throws on bytes that are not UTF-8. TMemIniFile adds Load, which treats a missing file as empty,
 * and UpdateFile, which writes through a temporary file and raises EFCreateError on failure.
 */
#include <gtest/gtest.h>

#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "tests/platform/TestSupport.h"

namespace {

using platform::TIniDocument;

// The section keeps the spelling of its first write, "Settings", and key "B" keeps its spelling
// and place when "b" replaces its value, so B=3 comes before a=1. Each section ends with a blank
// line.
TEST(IniDocumentTest, SerializesSectionsInOrderWithBomAndCrLf) {
    TIniDocument document;
    document.WriteString("Settings", "B", "2");
    document.WriteString("Other", "X", "x");
    document.WriteString("settings", "a", "1");  // same section, whatever the case
    document.WriteString("SETTINGS", "b", "3");  // same key: replaced in place
    EXPECT_EQ(document.Serialize(), "\xEF\xBB\xBF[Settings]\r\nB=3\r\na=1\r\n\r\n[Other]\r\nX=x\r\n\r\n");
    // An empty document serializes to the byte-order mark alone.
    EXPECT_EQ(TIniDocument().Serialize(), "\xEF\xBB\xBF");
}

TEST(IniDocumentTest, ParsesWhatItWritesAndToleratesHandEdits) {
    // The input mixes CR, LF and CRLF line ends. Blanks around the section header and the key are
    // trimmed, but the value keeps its blanks on both sides. A second "key" does not replace the
    // first, and a later "[Settings]" header adds to the earlier section.
    const TIniDocument document = TIniDocument::Parse(
        "\xEF\xBB\xBF; comment\nstray=ignored\n  [ settings ]  \r"
        "Key = value with blanks \r\n"
        "key=second value is ignored\n"
        "no equals sign\n"
        "Empty=\n"
        "\n[Settings]\nLater=joins the first section\n");
    EXPECT_EQ(document.Read("SETTINGS", "KEY"), " value with blanks ");
    EXPECT_EQ(document.Read("settings", "empty"), "");
    EXPECT_EQ(document.Read("settings", "later"), "joins the first section");
    EXPECT_FALSE(document.Read("settings", "stray"));
    EXPECT_FALSE(document.Read("settings", "no equals sign"));
    EXPECT_EQ(document.ReadString("missing", "key", "default"), "default");
}

TEST(IniDocumentTest, RejectsTextThatIsNotUtf8) {
    // One byte that is not valid UTF-8 makes the whole Parse throw.
    EXPECT_THROW(TIniDocument::Parse("[S]\r\nK=caf\xE9\r\n"), platform::EIniInvalidText);
}

TEST(IniDocumentTest, RefusesEntriesTheFormatCannotHold) {
    struct Case {
        const char* Section;
        const char* Key;
        const char* Value;
    };
    // Each case would not read back as written: a line break in a value, "=" in a key, an empty
    // name, "]" in a section, or a key starting with a blank or ";".
    const Case cases[] = {
        {"S", "K", "two\r\nlines"}, {"S", "K", "bare\rCR"}, {"S", "K=", "v"}, {"S", "", "v"}, {"", "K", "v"},
        {"S]", "K", "v"},           {"S", " K", "v"},       {"S", ";K", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Section) + "/" + c.Key);
        TIniDocument document;
        EXPECT_THROW(document.WriteString(c.Section, c.Key, c.Value), platform::EIniInvalidEntry);
    }
}

// The written bytes match Serialize's layout, and a second object reads the value back ignoring
// case.
TEST(MemIniFileTest, LoadsMissingFileAsEmptyAndWritesAtomically) {
    testsupport::TempDir dir;
    platform::TMemIniFile file(dir / "x.ini");
    file.Load();
    EXPECT_FALSE(file.Document().SectionExists("Settings"));
    file.WriteString("Settings", "K", "V");
    file.UpdateFile();
    EXPECT_EQ(testsupport::ReadFile(dir / "x.ini"), "\xEF\xBB\xBF[Settings]\r\nK=V\r\n\r\n");

    platform::TMemIniFile again(dir / "x.ini");
    again.Load();
    EXPECT_EQ(again.ReadString("settings", "k", ""), "V");
}

// Both failures raise EFCreateError. The final listing shows that the second attempt's temporary
// file was removed, leaving only the folder x.ini.
TEST(MemIniFileTest, FailedWriteRaisesAndLeavesNoTemporaryFile) {
    testsupport::TempDir dir;
    {
        platform::TMemIniFile file(dir / "missing/x.ini");  // the folder does not exist
        file.WriteString("S", "K", "V");
        EXPECT_THROW(file.UpdateFile(), platform::EFCreateError);
    }
    {
        // The temporary file is written, but cannot replace a folder of the same name.
        ASSERT_EQ(::mkdir((dir / "x.ini").c_str(), 0700), 0);
        platform::TMemIniFile file(dir / "x.ini");
        file.WriteString("S", "K", "V");
        EXPECT_THROW(file.UpdateFile(), platform::EFCreateError);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"x.ini"});
}

}  // namespace
