/*
 * Tests the update check. CheckNow keeps its state in a file-backed registry, under a key derived
 * from the application name. From the stored date, daily count and ShowUpdate value it decides
 * whether to ask the service, then posts a form, parses the tagged reply lines and fills a
 * TUpdateCheckResult. CheckBench gives each case its own registry file and a config aimed at a
 * LocalServer, with a fixed Today so the date rules are predictable. TChecker runs the check in
 * the background, and TUpdateCheckTicker turns its result into a one-time menu and popup outcome.
 */
#include <gtest/gtest.h>

#include "companion/UpdateCheck.h"
#include "companion/Website.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "tests/companion/LocalServer.h"
#include "tests/platform/TestSupport.h"

namespace {

using testsupport::LocalServer;
using testsupport::TempDir;

constexpr const char* kAppName = "QUENDRA - Proxy Server";
// Config's Today returns this fixed value, so stored LastUpdateCheck values can be compared
// exactly.
constexpr const char* kToday = "05.03.2024";

// ScrambleText writes two upper-case hex digits per input byte, and UnscrambleText restores the
// text. For example, "" stays "" and 300 bytes become 600 digits.
TEST(ScrambleTest, RoundTrip) {
    for (const std::string& text :
         std::vector<std::string>{"", "h", "https://www.example.invalid/download/proxy-server-1.3.exe",
                                  "Ünïcödé ✓ 😀", std::string(300, 'a')}) {
        SCOPED_TRACE(text);
        const std::string scrambled = ScrambleText(text);
        EXPECT_EQ(scrambled.size(), 2 * text.size());
        EXPECT_EQ(scrambled.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(UnscrambleText(scrambled), text);
    }
    // Not a plain hex dump, and not a fixed per-byte substitution.
    EXPECT_NE(ScrambleText("aa").substr(0, 2), ScrambleText("aa").substr(2, 2));
    EXPECT_NE(ScrambleText("https"), "6874747073");
}

// UnscrambleText ignores letter case and one trailing odd digit. Any pair that is not two hex
// digits, as in "G0" or " 1", empties the whole result, not just that pair.
TEST(ScrambleTest, MalformedInput) {
    const std::string scrambled = ScrambleText("https://x/");
    std::string lower = scrambled;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(UnscrambleText(lower), "https://x/");            // letter case ignored
    EXPECT_EQ(UnscrambleText(scrambled + "A"), "https://x/");  // trailing odd digit ignored
    EXPECT_EQ(UnscrambleText("A"), "");
    EXPECT_EQ(UnscrambleText(scrambled.substr(0, 4) + "G0" + scrambled.substr(6)),
              "");  // one bad pair empties all
    EXPECT_EQ(UnscrambleText(scrambled + " 1"), "");
    EXPECT_EQ(UnscrambleText("FF"), UnscrambleText("ff"));
    // Bytes that do not decode as UTF-8 come back as replacement characters, never as bad text.
    std::string noise;
    // Whatever bytes these pairs unscramble to, the decoded result must be non-empty and valid
    // UTF-8.
    for (int i = 0; i < 64; ++i) noise += "FE";
    const std::string decoded = UnscrambleText(noise);
    EXPECT_FALSE(decoded.empty());
    EXPECT_TRUE(platform::IsValidUtf8(decoded));
}

// ExtractTagValue accepts a line only when it is exactly "<tag>value</tag>", with the tag
// lower-cased first and no blanks around it. The value may itself contain "<". A missing or
// mismatched closing tag gives "".
TEST(ExtractTagValueTest, Lines) {
    struct Case {
        const char* Line;
        const char* Tag;
        const char* Value;
    };
    const Case cases[] = {
        {"<version>1.3</version>", "version", "1.3"},
        {"<version>1.3</version>", "VERSION", "1.3"},  // the tag is lower-cased
        {"<version></version>", "version", ""},
        {"<url>https://x/y?a=<b></url>", "url", "https://x/y?a=<b>"},
        {" <version>1.3</version>", "version", ""},
        {"<version>1.3</version> ", "version", ""},
        {"<Version>1.3</Version>", "version", ""},
        {"<version>1.3", "version", ""},
        {"<version>1.3</url>", "version", ""},
        {"<result>", "result", ""},
        {"<x>/x>", "x", ""},
        {"", "result", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(ExtractTagValue(c.Line, c.Tag), c.Value);
    }
}

TEST(UpdateStateKeyTest, DigestOfTheApplicationName) {
    EXPECT_EQ(UpdateStateKey(kAppName),
              "SOFTWARE\\Microsoft\\VS\\ServiceModules\\" + platform::Md5HexUpper("QUENDRA - Proxy Server"));
    EXPECT_EQ(UpdateStateKey("").size(),
              std::string("SOFTWARE\\Microsoft\\VS\\ServiceModules\\").size() + 32);
    // Characters beyond ASCII count as "?", one per UTF-16 unit.
    EXPECT_EQ(UpdateStateKey("Ä - 😀"), UpdateStateKey("? - ??"));
}

// Builds a well-formed four-line reply in the order version, url, message, result, with CRLF
// endings.
std::string Reply(const std::string& version, const std::string& url, const std::string& result) {
    return "<version>" + version + "</version>\r\n<url>" + url +
           "</url>\r\n<message>hi</message>\r\n<result>" + result + "</result>\r\n";
}

// One check against a local service, with its own registry store.
struct CheckBench {
    // Each bench owns a fresh temp dir, so registry state never carries over between cases.
    TempDir dir;
    std::string RegistryFile() const { return dir / "HKEY_CURRENT_USER.ini"; }

    TUpdateCheckConfig Config(const std::string& host) const {
        TUpdateCheckConfig config;
        config.ApplicationName = kAppName;
        config.RunningVersion = "1.2";
        config.ServiceHost = host;
        config.RegistryFile = RegistryFile();
        config.OSDescription = "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)";
        config.LocaleName = "de-DE";
        // Today is a callable, so the check compares dates against kToday instead of the clock.
        config.Today = [] { return std::string(kToday); };
        config.PostOptions = {2000, 2000, {}};
        return config;
    }

    // Writes a value under the Settings subkey, creating the key, to stand for state left by an
    // earlier start.
    void Preset(const char* name, const std::string& value) const {
        platform::TRegistry registry(RegistryFile());
        registry.OpenKey(UpdateStateKey(kAppName) + "\\Settings", true);
        registry.WriteString(name, value);
    }

    // Gives nullopt when the Settings key is absent; otherwise ReadString's optional tells whether
    // the value is stored.
    std::optional<std::string> Stored(const char* name) const {
        platform::TRegistry registry(RegistryFile());
        if (!registry.OpenKey(UpdateStateKey(kAppName) + "\\Settings", false)) return std::nullopt;
        return registry.ReadString(name);
    }
};

// The daily limit, traced from the cases: when the stored LastUpdateCheck equals today with count
// n, the check asks only while n < 5 and writes n + 1. It shows the popup only when the new count
// is at most 3, so 2 becomes 3 with a popup, 3 becomes 4 and 4 becomes 5 without one. At 5 or more
// nothing is sent and the count stays. Another date, or a count that is not a number, restarts at
// 1.
TEST(CheckNowTest, RepliesAndDailyLimits) {
    struct Case {
        const char* Name;
        const char* LastCheck;  // nullptr: not stored
        const char* LastCount;
        const char* ShowUpdate;
        std::string Reply;
        bool Requested;
        bool Popup;
        std::optional<std::string> CurrentVersion;  // stored after the check
        const char* Count;                          // LastUpdateCheckCount after the check
    };
    // A reply is used only with at least four lines (CR, LF or CRLF endings), no leading ERROR
    // line, and a result of 0 or 1; then CurrentVersion is stored. "1.1" pops up just as "1.3"
    // does, while "1.2" and "1.3b" are stored without a popup. ShowUpdate "0" sends nothing and
    // writes no count, "2" asks but never shows, and a non-number acts as 1.
    const Case cases[] = {
        {"first start, newer version", nullptr, nullptr, nullptr, Reply("1.3", "https://dl/1.3", "1"), true,
         true, "1.3", "1"},
        {"reply ERROR", nullptr, nullptr, nullptr, "ERROR: unknown application\r\n" + Reply("1.3", "u", "1"),
         true, false, std::nullopt, "1"},
        {"result neither 0 nor 1", nullptr, nullptr, nullptr, Reply("1.3", "u", "2"), true, false,
         std::nullopt, "1"},
        {"result 0 is valid", nullptr, nullptr, nullptr, Reply("1.3", "u", "0"), true, true, "1.3", "1"},
        {"fewer than four lines", nullptr, nullptr, nullptr,
         "<version>1.3</version>\r\n<url>u</url>\r\n<message>hi</message>\r\n", true, false, std::nullopt,
         "1"},
        {"CR line ends", nullptr, nullptr, nullptr,
         "<version>1.3</version>\r<url>u</url>\r<m></m>\r<result>1</result>", true, true, "1.3", "1"},
        {"version with a letter", nullptr, nullptr, nullptr, Reply("1.3b", "u", "1"), true, false, "1.3b",
         "1"},
        {"older version", nullptr, nullptr, nullptr, Reply("1.1", "u", "1"), true, true, "1.1", "1"},
        {"same version", nullptr, nullptr, nullptr, Reply("1.2", "u", "1"), true, false, "1.2", "1"},
        {"notifications off", nullptr, nullptr, "0", Reply("1.3", "u", "1"), false, false, std::nullopt,
         nullptr},
        {"notifications value not a number", nullptr, nullptr, "on", Reply("1.3", "u", "1"), true, true,
         "1.3", "1"},
        {"notifications value 2: asks, never shows", nullptr, nullptr, "2", Reply("1.3", "u", "1"), true,
         false, "1.3", "1"},
        {"third start today", kToday, "2", nullptr, Reply("1.3", "u", "1"), true, true, "1.3", "3"},
        {"fourth start today", kToday, "3", nullptr, Reply("1.3", "u", "1"), true, false, "1.3", "4"},
        {"fifth start today", kToday, "4", nullptr, Reply("1.3", "u", "1"), true, false, "1.3", "5"},
        {"sixth start today", kToday, "5", nullptr, Reply("1.3", "u", "1"), false, false, std::nullopt, "5"},
        {"many starts today", kToday, "17", nullptr, Reply("1.3", "u", "1"), false, false, std::nullopt,
         "17"},
        {"first start of a new day", "04.03.2024", "5", nullptr, Reply("1.3", "u", "1"), true, true, "1.3",
         "1"},
        {"date format changed since", "2024-03-05", "5", nullptr, Reply("1.3", "u", "1"), true, true, "1.3",
         "1"},
        {"count not a number", kToday, "many", nullptr, Reply("1.3", "u", "1"), true, true, "1.3", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CheckBench bench;
        if (c.LastCheck != nullptr) bench.Preset("LastUpdateCheck", c.LastCheck);
        if (c.LastCount != nullptr) bench.Preset("LastUpdateCheckCount", c.LastCount);
        if (c.ShowUpdate != nullptr) bench.Preset("ShowUpdate", c.ShowUpdate);
        LocalServer server(testsupport::Always(c.Reply));

        TUpdateCheckResult result;
        CheckNow(bench.Config(server.HostPort()), result);

        // Finished holds on every path, including skipped requests and rejected replies.
        EXPECT_TRUE(result.Finished());
        EXPECT_EQ(server.Requests().size(), c.Requested ? 1u : 0u);
        EXPECT_EQ(result.UpdateAvailable, c.Popup);
        // InstalledVersion is written in every case, even when no request goes out.
        EXPECT_EQ(bench.Stored("InstalledVersion"), "1.2");
        EXPECT_EQ(bench.Stored("CurrentVersion"), c.CurrentVersion);
        // ServerVersion mirrors the stored CurrentVersion, and is empty when the reply was
        // rejected or never asked for.
        EXPECT_EQ(result.ServerVersion, c.CurrentVersion.value_or(""));
        EXPECT_EQ(bench.Stored("LastUpdateCheckCount"),
                  c.Count ? std::optional<std::string>(c.Count) : std::nullopt);
        if (c.Requested) {
            // LastUpdateCheck becomes today whenever the request is made.
            EXPECT_EQ(bench.Stored("LastUpdateCheck"), kToday);
        }
    }
}

TEST(CheckNowTest, RequestFieldsAndStoredAddress) {
    CheckBench bench;
    LocalServer server(testsupport::Always(Reply("1.3", "https://www.example.invalid/get?v=1.3&x=y", "1")));
    const TUpdateCheckConfig config = bench.Config(server.HostPort());
    TUpdateCheckResult result;
    CheckNow(config, result);

    // After the failed TLS attempt, the plain retry carries the only request: a POST whose form
    // holds the five fields in this order.
    EXPECT_EQ(server.FailedTlsConnections(), 1);  // https first, then http
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Path, "/php/check2.php");
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"cmd", "check"},
        {"appname", "QUENDRA - Proxy Server"},
        {"version", "1.2"},
        {"os", "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)"},
        {"local", "de-DE"}};
    EXPECT_EQ(testsupport::DecodeForm(requests[0].Body), fields);

    EXPECT_TRUE(result.UpdateAvailable);
    // Nothing is stored for ShowUpdate, so the result carries its default of 1.
    EXPECT_EQ(result.ShowUpdate, 1);
    EXPECT_EQ(result.DownloadURL, "https://www.example.invalid/get?v=1.3&x=y");
    // The stored address is kept only in scrambled form, while the result carries it plain.
    EXPECT_EQ(bench.Stored("CurrentURL"), ScrambleText("https://www.example.invalid/get?v=1.3&x=y"));
    EXPECT_FALSE(bench.Stored("ShowUpdate"));  // read with its default, never written by the check
}

// A valid reply with an empty url replaces the old stored address with an empty value, and the
// result's address is empty too.
TEST(CheckNowTest, EmptyAddressInAValidReply) {
    CheckBench bench;
    bench.Preset("CurrentURL", ScrambleText("https://old/"));
    LocalServer server(testsupport::Always(Reply("1.3", "", "1")));
    TUpdateCheckResult result;
    CheckNow(bench.Config(server.HostPort()), result);
    EXPECT_TRUE(result.UpdateAvailable);
    EXPECT_EQ(result.DownloadURL, "");
    EXPECT_EQ(bench.Stored("CurrentURL"), "");
}

// The server is destroyed at the end of its block, so its port no longer answers. The check then
// reports the stored address and leaves CurrentVersion and CurrentURL as they were.
TEST(CheckNowTest, WithoutAnswerTheStoredAddressStays) {
    CheckBench bench;
    bench.Preset("CurrentURL", ScrambleText("https://old/"));
    bench.Preset("CurrentVersion", "1.1");
    uint16_t port;
    {
        LocalServer gone(testsupport::Always(""));
        port = gone.Port();
    }
    TUpdateCheckResult result;
    CheckNow(bench.Config("127.0.0.1:" + std::to_string(port)), result);
    EXPECT_TRUE(result.Finished());
    EXPECT_FALSE(result.UpdateAvailable);
    EXPECT_EQ(result.DownloadURL, "https://old/");  // the last valid reply's address
    EXPECT_EQ(bench.Stored("CurrentVersion"), "1.1");
    EXPECT_EQ(bench.Stored("CurrentURL"), ScrambleText("https://old/"));
    EXPECT_EQ(bench.Stored("LastUpdateCheck"), kToday);  // written before the request
    EXPECT_EQ(bench.Stored("LastUpdateCheckCount"), "1");
}

// The registry path lies below a plain file, so the store cannot be opened. The check then
// finishes without contacting the server and without a popup.
TEST(CheckNowTest, UnusableStoreEndsTheCheckQuietly) {
    CheckBench bench;
    testsupport::WriteFile(bench.dir / "file", "");
    LocalServer server(testsupport::Always(Reply("1.3", "u", "1")));
    TUpdateCheckConfig config = bench.Config(server.HostPort());
    config.RegistryFile = bench.dir / "file/HKEY_CURRENT_USER.ini";  // below a plain file
    TUpdateCheckResult result;
    CheckNow(config, result);
    EXPECT_TRUE(result.Finished());
    EXPECT_FALSE(result.UpdateAvailable);
    EXPECT_TRUE(server.Requests().empty());
}

// StoreShowUpdate writes "0" or "1" under the application's Settings key, for the next check to
// read.
TEST(MenuToggleTest, StoresShowUpdateForTheNextStart) {
    CheckBench bench;
    platform::TRegistry registry(bench.RegistryFile());
    StoreShowUpdate(registry, kAppName, false);
    EXPECT_EQ(bench.Stored("ShowUpdate"), "0");
    StoreShowUpdate(registry, kAppName, true);
    EXPECT_EQ(bench.Stored("ShowUpdate"), "1");
}

// The ticker's factory builds the checker on the first Tick, and created lets the test wait for
// that checker. Waiting makes sure the second Tick finds the finished result. That Tick yields the
// single outcome, and every Tick after it yields nothing.
TEST(TCheckerTest, RunsInTheBackgroundAndTheTickerReportsOnce) {
    CheckBench bench;
    // A stored ShowUpdate of "0" turns notifications off, so no request is sent and the outcome
    // unchecks the menu item.
    bench.Preset("ShowUpdate", "0");
    LocalServer server(testsupport::Always(Reply("1.3", "u", "1")));
    TChecker* created = nullptr;
    TUpdateCheckTicker ticker([&] {
        auto checker = std::make_unique<TChecker>(bench.Config(server.HostPort()));
        created = checker.get();
        return checker;
    });
    EXPECT_FALSE(ticker.Tick());  // the first tick only starts the check
    ASSERT_NE(created, nullptr);
    created->Wait();
    const auto outcome = ticker.Tick();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->MenuItemChecked);  // notifications off: the menu item loses its check mark
    EXPECT_FALSE(outcome->ShowPopup);
    EXPECT_TRUE(ticker.Done());
    EXPECT_FALSE(ticker.Tick());  // once only
    EXPECT_TRUE(server.Requests().empty());
}

TEST(TCheckerTest, PopupOutcome) {
    CheckBench bench;
    LocalServer server(testsupport::Always(Reply("2.0", "https://dl/2.0", "1")));
    TChecker checker(bench.Config(server.HostPort()));
    checker.Wait();
    ASSERT_TRUE(checker.Result().Finished());
    EXPECT_TRUE(checker.Result().UpdateAvailable);
    EXPECT_EQ(checker.Result().ServerVersion, "2.0");
    EXPECT_EQ(checker.Result().DownloadURL, "https://dl/2.0");
}

// The server records the request but does not end it. Leaving the block destroys the checker, and
// this must stop the pending request.
TEST(TCheckerTest, DestroyingTheCheckerStopsARequestUnderWay) {
    CheckBench bench;
    LocalServer silent([](const testsupport::TRecordedRequest&) {
        return testsupport::TReply{200, "", true};
    });
    TUpdateCheckConfig config = bench.Config(silent.HostPort());
    config.PostOptions = {60000, 60000, {}};  // only the stop request can end it soon
    {
        TChecker checker(config);
        silent.WaitForRequests(1);
    }
    // The count was written before the request went out, but CurrentVersion stays unset because no
    // reply was processed.
    EXPECT_EQ(bench.Stored("LastUpdateCheckCount"), "1");
    EXPECT_FALSE(bench.Stored("CurrentVersion"));
}

}  // namespace

namespace {

// MakeUpdateCheckConfig reads the maker website host at call time, so it is swapped just for this
// call and restored at once. The remaining fields come from the running system.
TEST(UpdateCheckConfigTest, TheRunningProgramsValues) {
    const std::string shipped = MakerWebsiteHost();
    EXPECT_FALSE(shipped.empty());
    SetMakerWebsiteHost("127.0.0.1:9");
    const TUpdateCheckConfig config = MakeUpdateCheckConfig(kAppName, "1.2");
    SetMakerWebsiteHost(shipped);

    EXPECT_EQ(config.ServiceHost, "127.0.0.1:9");
    EXPECT_EQ(config.ApplicationName, kAppName);
    EXPECT_EQ(config.RunningVersion, "1.2");
    // Only the tail of the path is checked, because its prefix depends on the environment.
    EXPECT_TRUE(config.RegistryFile.ends_with("/user-registry/HKEY_CURRENT_USER.ini")) << config.RegistryFile;
    EXPECT_EQ(config.OSDescription, platform::OperatingSystemDescription());
    EXPECT_FALSE(config.LocaleName.empty());
    ASSERT_TRUE(config.Today);
    EXPECT_FALSE(config.Today().empty());
    EXPECT_EQ(config.PostOptions.ConnectMs, 10000);
    EXPECT_EQ(config.PostOptions.ResponseMs, 10000);
}

}  // namespace
