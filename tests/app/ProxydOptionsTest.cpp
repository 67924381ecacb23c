// proxyd's options: the settings file's ports and switches against the command line, and the
// check of settings files.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/ProxydOptions.h"
#include "host/IniSettingsSource.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

namespace {

using namespace proxyd;

// The arguments are taken by value, so the char pointers handed to ParseOptions stay valid for the
// whole call; "proxyd" is put in front as the program name, and the result is dereferenced
// unchecked, so input ParseOptions rejects shows up as its exception, as the "--ipv6=yes" case
// expects.
Options Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "proxyd");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return *ParseOptions(static_cast<int>(argv.size()), argv.data());
}

// The options after the settings text was applied, together with the problem messages that
// applying it collected.
struct Applied {
    Options options;
    std::vector<std::string> problems;
};

// The command line is parsed first and the file's settings are applied on top of those options, so
// the test that the command line wins depends on ApplyServiceSettings leaving alone what the
// arguments set.
Applied Apply(const std::string& file, const std::vector<std::string>& args) {
    Applied applied{Parse(args), {}};
    const platform::TIniDocument document = platform::TIniDocument::Parse(file);
    ApplyServiceSettings(TIniSettingsSource(document), applied.options, applied.problems);
    return applied;
}

// Section names, key names and values are matched without regard to case, and the blanks around a
// value are dropped: "port= 9050 " gives "9050", and "socks4=off" turns SOCKS4 off.
TEST(ProxydOptionsTest, SettingsFileSetsPortsAndSwitches) {
    const Applied applied = Apply(
        "[HTTP]\nPort=3128\nEnabled=OFF\n[socks]\nport= 9050 \nsocks4=off\nSOCKS5=yes\nEnabled=On\n", {});
    EXPECT_EQ(applied.options.httpPort, "3128");
    EXPECT_FALSE(applied.options.http);
    EXPECT_EQ(applied.options.socksPort, "9050");
    EXPECT_TRUE(applied.options.socks);
    EXPECT_FALSE(applied.options.socks4);
    EXPECT_TRUE(applied.options.socks5);
    EXPECT_TRUE(applied.problems.empty());
}

TEST(ProxydOptionsTest, TheCommandLineWins) {
    const std::string file = "[HTTP]\nPort=3128\n[SOCKS]\nPort=9050\nSOCKS4=ON\n";
    struct Case {
        std::vector<std::string> args;
        const char* httpPort;
        const char* socksPort;
        bool socks4;
    };
    // The third row shows the "--name=value" form and that port 0 is kept as "0" rather than
    // replaced; the fourth mixes --settings in among the port options.
    const Case cases[] = {
        {{}, "3128", "9050", true},
        {{"--http-port", "8000"}, "8000", "9050", true},
        {{"--socks-port=0", "--no-socks4"}, "3128", "0", false},
        // The order of --settings and the options does not matter.
        {{"--http-port", "1", "--settings", "x.ini", "--socks-port", "2"}, "1", "2", true},
    };
    // The arguments are printed with each failure, so the failing row can be told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Applied applied = Apply(file, c.args);
        EXPECT_EQ(applied.options.httpPort, c.httpPort);
        EXPECT_EQ(applied.options.socksPort, c.socksPort);
        EXPECT_EQ(applied.options.socks4, c.socks4);
    }
}

TEST(ProxydOptionsTest, UnusableValuesKeepTheDefaultAndAreReported) {
    // 80808 is above 65535, so the default 8080 stays; "maybe" is neither ON nor OFF, so SOCKS
    // stays on; the problems are expected in the order the file gives them.
    const Applied applied = Apply("[HTTP]\nPort=80808\n[SOCKS]\nEnabled=maybe\n", {});
    EXPECT_EQ(applied.options.httpPort, "8080");
    EXPECT_TRUE(applied.options.socks);
    ASSERT_EQ(applied.problems.size(), 2u);
    EXPECT_EQ(applied.problems[0], "Setting HTTP/Port \"80808\" is not a port from 0 to 65535; using 8080.");
    EXPECT_EQ(applied.problems[1], "Setting SOCKS/Enabled \"maybe\" is neither ON nor OFF; using ON.");
}

// --ipv6 is a bare switch, and ReadSettingsFile carries it into the host's ListenIPv6; giving it a
// value is a usage error.
TEST(ProxydOptionsTest, TheIPv6ListenerComesFromTheOptionOrTheFile) {
    Options options = Parse({});
    EXPECT_FALSE(ReadSettingsFile(options).host.ListenIPv6);
    options = Parse({"--ipv6"});
    EXPECT_TRUE(options.ipv6);
    EXPECT_TRUE(ReadSettingsFile(options).host.ListenIPv6);
    EXPECT_THROW(Parse({"--ipv6=yes"}), UsageError);
}

TEST(ProxydOptionsTest, BothServicesOffIsNothingToRun) {
    // The file switches HTTP off and --no-socks switches SOCKS off, which leaves nothing for
    // CheckRunnable to run; switching either service back on is enough to pass.
    Options options = Apply("[HTTP]\nEnabled=OFF\n", {"--no-socks"}).options;
    EXPECT_THROW(CheckRunnable(options), UsageError);
    options.socks = true;
    EXPECT_NO_THROW(CheckRunnable(options));
}

TEST(ProxydOptionsTest, TheShippedSettingsFileIsSound) {
    const std::optional<std::string> shipped = platform::ReadWholeFile(SHIPPED_SETTINGS);
    ASSERT_TRUE(shipped);
    EXPECT_EQ(CheckSettingsText(*shipped), std::nullopt);
    // Every key line it shows, uncommented, is sound too: the documented defaults are usable.
    std::string uncommented;
    size_t start = 0;
    // The text is split on '\n'; a last line without one is still taken, because end falls back to
    // the text's size.
    while (start < shipped->size()) {
        size_t end = shipped->find('\n', start);
        if (end == std::string::npos) end = shipped->size();
        std::string line = shipped->substr(start, end - start);
        // Key lines are commented without a blank after ";"; prose has blanks.
        if (line.starts_with(';') && line.find('=') != std::string::npos &&
            line.find(' ') == std::string::npos)
            line.erase(0, 1);
        uncommented += line + "\n";
        start = end + 1;
    }
    // This proves the uncommenting found the documented HTTP port line, so the checks below are
    // not run over a text made only of comments.
    EXPECT_NE(uncommented.find("\nPort=8080\n"), std::string::npos);
    EXPECT_EQ(CheckSettingsText(uncommented), std::nullopt);
    const Applied applied = Apply(uncommented, {});
    EXPECT_EQ(applied.options.httpPort, "8080");
    EXPECT_EQ(applied.options.socksPort, "1080");
    EXPECT_TRUE(applied.problems.empty());
}

TEST(ProxydOptionsTest, CheckNamesTheLineAndReasonOfTheFirstProblem) {
    struct Case {
        const char* what;
        std::string text;
        const char* expected;
    };
    // A row with nullptr expects no problem. The rows check that a byte-order mark and CRLF line
    // ends are accepted, that line numbers count from 1, and that a key set twice is reported even
    // when the case differs.
    const Case cases[] = {
        {"sound file", "\xEF\xBB\xBF[HTTP]\r\nPort=3128\r\n\r\n[Access]\r\nAllowedClients=127.0.0.1\r\n",
         nullptr},
        {"comments and blank lines", "; a comment\n\n[SOCKS]\n  ; indented\nSOCKS4=OFF\n", nullptr},
        {"section and key names ignore case", "[http]\nport=1\n[settings]\nminimizetosystemtray=ON\n",
         nullptr},
        {"not UTF-8", "[HTTP]\nPort=1\n; caf\xE9\n", "3: the text is not valid UTF-8"},
        {"unclosed section", "[HTTP]\nPort=1\n[SOCKS\n", "3: a section line must end with ']'"},
        {"unknown section", "[HTTPS]\nPort=1\n", "1: unknown section [HTTPS]"},
        {"unknown key", "[HTTP]\nPrt=1\n", "2: unknown key 'Prt' in [HTTP]"},
        {"hash comment", "[HTTP]\n#Port=1\n", "2: unknown key '#Port' in [HTTP] (comments start with ';')"},
        {"line without =", "[HTTP]\nPort 8080\n", "2: expected a [section], a key=value line or a comment"},
        {"key before sections", "Port=1\n[HTTP]\n", "1: 'Port' stands before the first [section]"},
        {"empty key", "[HTTP]\n=1\n", "2: the line has no key before '='"},
        {"key set twice", "[HTTP]\nPort=1\n[SOCKS]\n[http]\nPORT=2\n",
         "5: 'PORT' in [http] is set again (line 2 sets it; that value counts)"},
        {"bad port", "[SOCKS]\nPort=-1\n", "2: Setting SOCKS/Port \"-1\" is not a port"},
        {"bad switch", "[SOCKS]\nSOCKS5=enabled\n",
         "2: Setting SOCKS/SOCKS5 \"enabled\" is neither ON nor OFF"},
        {"IPv6 listener", "[Network]\nListenIPv6=ON\n", nullptr},
        {"bad IPv6 switch", "[Network]\nListenIPv6=maybe\n",
         "2: Setting Network/ListenIPv6 \"maybe\" is neither ON nor OFF"},
        {"bad log size", "[Log]\nMaxLines=0\n", "2: Setting Log/MaxLines \"0\" is not a whole number"},
        {"bad network", "[Access]\nAllowedClients=10.0.0.0/8,example.org\n",
         "2: Setting Access/AllowedClients: Not a network in CIDR form"},
        {"nothing to run", "[HTTP]\nEnabled=OFF\n[SOCKS]\nEnabled=no\n",
         "4: both services are switched off: nothing would run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> problem = CheckSettingsText(c.text);
        if (c.expected == nullptr) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem);
            // rfind with position 0 returns 0 only when the problem starts with the expected text,
            // so the expected text is a prefix and the message may go on after it.
            EXPECT_EQ(problem->rfind(c.expected, 0), 0u) << *problem;
        }
    }
}

TEST(ProxydOptionsTest, ReloadTakesTheAllowedClientsAndNamesWhatNeedsARestart) {
    const std::string path = ::testing::TempDir() + "proxyd-reload-options.ini";
    const auto write = [&](const std::string& text) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    };
    write("[HTTP]\nPort=3128\n[Access]\nAllowedClients=10.0.0.0/8\n");
    Options options = Parse({"--settings", path, "--no-socks5"});
    ReadSettingsFile(options);

    write("[HTTP]\nPort=3129\n[SOCKS]\nSOCKS5=ON\nSOCKS4=OFF\n[Access]\nAllowedClients=192.0.2.1\n");
    ReloadReading reading = ReadReload(options);
    EXPECT_EQ(reading.allowedClients.ToString(), "192.0.2.1/32");
    EXPECT_FALSE(reading.logins.Enabled());
    // SOCKS5 stays off: the command line said so.
    const std::vector<std::string> expected = {
        "HTTP/Port changed: it takes effect at the next start.",
        "SOCKS/SOCKS4 changed: it takes effect at the next start.",
    };
    EXPECT_EQ(reading.problems, expected);

    // --allow still wins over the file; --user logins are kept.
    Options allowing = Parse({"--settings", path, "--allow", "127.0.0.1", "--user", "ann:pw"});
    const ReloadReading again = ReadReload(allowing);
    EXPECT_EQ(again.allowedClients.ToString(), "127.0.0.1/32");
    EXPECT_TRUE(again.logins.Enabled());
    EXPECT_TRUE(again.logins.Verify("ann", "pw"));

    // Once the settings file is gone, ReadReload raises EIdException instead of returning a
    // reading.
    std::remove(path.c_str());
    EXPECT_THROW(ReadReload(options), EIdException);
}

}  // namespace
