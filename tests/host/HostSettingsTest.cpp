#include <gtest/gtest.h>

#include <map>

#include "host/HostSettings.h"
#include "host/IniSettingsSource.h"

namespace {

class MapSource : public ISettingsSource {
  public:
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::optional<std::string> Read(std::string_view section, std::string_view key) const override {
        auto found = values.find({std::string(section), std::string(key)});
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
};

TEST(HostSettingsTest, MissingValuesTakeTheirDefaultsSilently) {
    const THostSettingsReading reading = ReadHostSettings(MapSource{});
    EXPECT_TRUE(reading.Problems.empty());
    EXPECT_EQ(reading.Settings.MaxLines, 100000u);
    EXPECT_EQ(reading.Settings.AllowedClients.ToString(), TClientAccessList::Default().ToString());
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
        ASSERT_EQ(reading.Problems.size(), c.problem ? 1u : 0u);
        const THostSettings& s = reading.Settings;
        const std::string key = c.key;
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

TEST(HostSettingsTest, ReadsTheSettingsFile) {
    // Section and key names are matched without regard to case, as everywhere in the settings file.
    const platform::TIniDocument document = platform::TIniDocument::Parse(
        "\xEF\xBB\xBF[Settings]\r\nMinimizeToSystemTray=ON\r\n\r\n[access]\r\nallowedclients=10.0.0.0/"
        "8\r\n\r\n"
        "[Log]\r\nMaxLines=250\r\n\r\n");
    const THostSettingsReading reading = ReadHostSettings(TIniSettingsSource(document));
    EXPECT_TRUE(reading.Problems.empty());
    EXPECT_EQ(reading.Settings.AllowedClients.ToString(), "10.0.0.0/8");
    EXPECT_EQ(reading.Settings.MaxLines, 250u);
    EXPECT_EQ(reading.Settings.KeyPassPhrase, "mint_lemon_cactus");
}

}  // namespace
