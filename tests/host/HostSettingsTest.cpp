/*
 * Checks that ReadHostSettings turns the values of a settings source into THostSettings, keeps
 * each default and reports one problem for every value it cannot use. MapSource answers reads from
 * an exact-match map keyed by section and key, so most cases set a single value and then inspect
 * the whole result. One test parses INI text through TIniSettingsSource to show that section and
 * key names match without regard to case. The users-file test writes real files into a fresh
 * temporary folder and removes them at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "host/HostSettings.h"
#include "host/IniSettingsSource.h"

namespace {

// Answers each read from `values` by exact section and key. A pair that was never set reads as
// std::nullopt, which the first test shows ReadHostSettings treats as "keep the default" with no
// problem.
class MapSource : public ISettingsSource {
  public:
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::optional<std::string> Read(std::string_view section, std::string_view key) const override {
        // Both views are copied into std::string because the map key is a pair of strings. The
        // lookup is case-sensitive, unlike the INI source used further down.
        auto found = values.find({std::string(section), std::string(key)});
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
};

TEST(HostSettingsTest, MissingValuesTakeTheirDefaultsSilently) {
    // An empty source, so every key reads as absent.
    const THostSettingsReading reading = ReadHostSettings(MapSource{});
    EXPECT_TRUE(reading.Problems.empty());
    EXPECT_EQ(reading.Settings.MaxLines, 100000u);
    // The access lists are compared through their text form, so only the parsed content has to
    // match the default's.
    EXPECT_EQ(reading.Settings.AllowedClients.ToString(), TClientAccessList::Default().ToString());
    // The key passphrase has a built-in default when no TLS section is given.
    EXPECT_EQ(reading.Settings.KeyPassPhrase, "mint_lemon_cactus");
    EXPECT_FALSE(reading.Settings.ListenIPv6);
}

TEST(HostSettingsTest, ReadsEachValueAndReportsUnusableOnes) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        bool problem;
    };
    // Each case sets one value alone, and `problem` says whether it must yield exactly one
    // problem. Zero, negative, non-numeric and empty MaxLines are all refused. An access list with
    // one bad entry is refused whole instead of keeping its good part, and so is an empty list.
    const Case cases[] = {
        {"Log", "MaxLines", "500", false},
        {"Log", "MaxLines", "0", true},
        {"Log", "MaxLines", "many", true},
        {"Log", "MaxLines", "-5", true},
        {"Log", "MaxLines", "", true},
        {"Access", "AllowedClients", "0.0.0.0/0", false},
        {"Access", "AllowedClients", "10.0.0.0/8,bogus", true},
        {"Access", "AllowedClients", "", true},
        {"TLS", "KeyPassPhrase", "another phrase", false},
        {"Network", "ListenIPv6", "Yes", false},
        {"Network", "ListenIPv6", "maybe", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        MapSource source;
        source.values[{c.section, c.key}] = c.value;
        const THostSettingsReading reading = ReadHostSettings(source);
        // ASSERT rather than EXPECT, because the problem branch below indexes Problems[0].
        ASSERT_EQ(reading.Problems.size(), c.problem ? 1u : 0u);
        const THostSettings& s = reading.Settings;
        const std::string key = c.key;
        // All three defaults are checked whichever key failed, so a refused value never changes
        // any other field. No case makes KeyPassPhrase a problem.
        if (c.problem) {
            // The default stays, and the message says what was wrong.
            EXPECT_NE(reading.Problems[0].find(c.key), std::string::npos) << reading.Problems[0];
            EXPECT_EQ(s.MaxLines, 100000u);
            EXPECT_EQ(s.AllowedClients.ToString(), TClientAccessList::Default().ToString());
            EXPECT_FALSE(s.ListenIPv6);
        } else if (key == "ListenIPv6") {
            EXPECT_TRUE(s.ListenIPv6);
        } else if (key == "MaxLines") {
            EXPECT_EQ(s.MaxLines, 500u);
        } else if (key == "AllowedClients") {
            EXPECT_EQ(s.AllowedClients.ToString(), "0.0.0.0/0");
        } else {
            EXPECT_EQ(s.KeyPassPhrase, "another phrase");
        }
    }
}

}  // namespace

namespace {

// The text has leading bytes before the first section, CRLF line ends, a [Settings] section this
// reader does not use, and a lower-case section and key. None of these may cause a problem.
TEST(HostSettingsTest, ReadsTheSettingsFile) {
    // Section and key names are matched without regard to case, as everywhere in the settings file.
    const platform::TIniDocument document = platform::TIniDocument::Parse(
        "\xEF\xBB\xBF[Settings]\r\nMinimizeToSystemTray=ON\r\n\r\n[access]\r\nallowedclients=10.0.0.0/"
        "8\r\n\r\n"
        "[Log]\r\nMaxLines=250\r\n\r\n");
    // TIniSettingsSource gives ReadHostSettings the same read interface that MapSource does.
    const THostSettingsReading reading = ReadHostSettings(TIniSettingsSource(document));
    EXPECT_TRUE(reading.Problems.empty());
    EXPECT_EQ(reading.Settings.AllowedClients.ToString(), "10.0.0.0/8");
    EXPECT_EQ(reading.Settings.MaxLines, 250u);
    // There is no TLS section, so the default passphrase stays.
    EXPECT_EQ(reading.Settings.KeyPassPhrase, "mint_lemon_cactus");
}

}  // namespace

namespace {

TEST(HostSettingsTest, ReadsTheLimitsAndTheirDefaults) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        bool problem;
        size_t expected;  // the value read, or the default kept
    };
    // `expected` holds the default when a value is refused. A MaxBytes of 0 keeps
    // TActivityLog::kDefaultMaxBytes. A HandshakeTimeout above 86400, or one that is not a number,
    // keeps 60, and a negative MaxHttpConnections keeps 0. Zero is accepted for HandshakeTimeout
    // and for both connection limits, but not for MaxBytes.
    const Case cases[] = {
        {"Log", "MaxBytes", "1048576", false, 1048576},
        {"Log", "MaxBytes", "0", true, TActivityLog::kDefaultMaxBytes},
        {"Limits", "HandshakeTimeout", "15", false, 15},
        {"Limits", "HandshakeTimeout", "0", false, 0},
        {"Limits", "HandshakeTimeout", "86401", true, 60},
        {"Limits", "HandshakeTimeout", "soon", true, 60},
        {"Limits", "MaxHttpConnections", "500", false, 500},
        {"Limits", "MaxHttpConnections", "-1", true, 0},
        {"Limits", "MaxSocksConnections", "0", false, 0},
        {"Limits", "MaxSocksConnections", "7", false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        MapSource source;
        source.values[{c.section, c.key}] = c.value;
        const THostSettingsReading reading = ReadHostSettings(source);
        // EXPECT is enough here because Problems is never indexed.
        EXPECT_EQ(reading.Problems.size(), c.problem ? 1u : 0u);
        const THostSettings& s = reading.Settings;
        const std::string key = c.key;
        // Picks the field the case's key fills. Any key other than the first three falls through
        // to MaxSocksConnections, so only the four keys listed in the cases are read correctly.
        const size_t read = key == "MaxBytes"             ? s.MaxLogBytes
                            : key == "HandshakeTimeout"   ? static_cast<size_t>(s.HandshakeTimeout)
                            : key == "MaxHttpConnections" ? s.MaxHttpConnections
                                                          : s.MaxSocksConnections;
        EXPECT_EQ(read, c.expected);
    }
    // With nothing set, the handshake timeout is 60, MaxHttpConnections is 0 and logins are off.
    const THostSettings defaults = ReadHostSettings(MapSource{}).Settings;
    EXPECT_EQ(defaults.HandshakeTimeout, 60);
    EXPECT_EQ(defaults.MaxHttpConnections, 0u);
    EXPECT_FALSE(defaults.Logins.Enabled());
}

TEST(HostSettingsTest, AUsersFileTurnsLoginsOnAndABrokenOneLetsNobodyIn) {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char folder[] = "/tmp/host-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string good = std::string(folder) + "/users";
    const std::string bad = std::string(folder) + "/bad";
    // A hash made with 1000 iterations keeps the test quick. The `bad` file has a plain password
    // where the hash belongs.
    std::ofstream(good) << "ann:" << TLogins::HashPassword("pw", 1000) << "\n";
    std::ofstream(bad) << "ann:pw\n";
    struct Case {
        std::string path;
        bool problem;
        bool annLogsIn;
    };
    // A valid file enables logins and lets ann in. A malformed file or a missing file each give
    // one problem but still leave logins enabled, so nobody can log in rather than everyone.
    const Case cases[] = {
        {good, false, true},
        {bad, true, false},
        {std::string(folder) + "/missing", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MapSource source;
        source.values[{"Logins", "UsersFile"}] = c.path;
        const THostSettingsReading reading = ReadHostSettings(source);
        EXPECT_EQ(reading.Problems.size(), c.problem ? 1u : 0u);
        EXPECT_TRUE(reading.Settings.Logins.Enabled());
        EXPECT_EQ(reading.Settings.Logins.Verify("ann", "pw"), c.annLogsIn);
        // No problem message may echo the file's line, because that line holds a password.
        for (const std::string& problem : reading.Problems)
            EXPECT_EQ(problem.find("ann:pw"), std::string::npos);
    }
    ::unlink(good.c_str());
    ::unlink(bad.c_str());
    ::rmdir(folder);
}

}  // namespace
