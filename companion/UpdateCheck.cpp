/*
 * Runs the once-per-start update check and keeps its state in the per-user registry. RunCheck
 * reads the stored state through TUpdateStateStore, applies the daily request limit, posts the
 * fields from UpdateCheckFields, checks the reply with IsValidUpdateReply and takes the version
 * and address out with ExtractTagValue. CheckNow wraps RunCheck so that failures stay silent and
 * sets CheckFinished after it returns or throws. TChecker runs CheckNow on a jthread, and
 * TUpdateCheckTicker polls that result from the UI timer. The download address is stored through
 * ScrambleText and read back through UnscrambleText.
 */
#include "companion/UpdateCheck.h"

#include <algorithm>
#include <ctime>

#include "companion/Website.h"
#include "platform/Errors.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "runtime/Connection.h"
#include "runtime/Text.h"

namespace {

// The scrambler's state: starts at kSeed; after each byte it becomes (state + scrambled byte) *
// kMultiplier + kIncrement, kept to 16 bits. The byte is XORed with the state's high 8 bits.
constexpr uint16_t kSeed = 0xA5C3;
constexpr uint16_t kMultiplier = 0x4E6D;
constexpr uint16_t kIncrement = 0x3039;

// The sum is formed in 32 bits, so it cannot wrap before the multiply, and the cast keeps the low
// 16 bits of the result. Scrambling and unscrambling both advance with the scrambled byte, which
// keeps their states in step.
uint16_t NextState(uint16_t state, uint8_t scrambled) {
    return static_cast<uint16_t>((static_cast<uint32_t>(state) + scrambled) * kMultiplier + kIncrement);
}

// Answers 0 to 15 for a hexadecimal digit in either case, and -1 otherwise; UnscrambleText gives
// up on the whole text when it sees -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters of `text` as 7-bit ASCII: each character outside it becomes "?" once per
// UTF-16 code unit (an ill-formed sequence counts as one character).
std::string AsciiBytes(const std::string& text) {
    return AsciiEncode(platform::SanitizeUtf8(text));
}

// Value names under the Settings key; every value, numbers included, is stored as text.
constexpr const char* kShowUpdate = "ShowUpdate";
constexpr const char* kLastUpdateCheck = "LastUpdateCheck";
constexpr const char* kLastUpdateCheckCount = "LastUpdateCheckCount";
constexpr const char* kInstalledVersion = "InstalledVersion";
constexpr const char* kCurrentVersion = "CurrentVersion";
constexpr const char* kCurrentURL = "CurrentURL";

// Fills `result` step by step, so an early return leaves the fields already set. Store and network
// failures propagate as exceptions to CheckNow, which still marks the result finished.
void RunCheck(const TUpdateCheckConfig& config, TUpdateCheckResult& result, std::stop_token stop) {
    // 1. The stored state; the running version is recorded before any network work.
    platform::TRegistry registry(config.RegistryFile);
    TUpdateStateStore store(registry, config.ApplicationName);
    // Without Open, Read answers nullopt and every read would give its default.
    store.Open();
    const std::string lastCheck = store.ReadLastUpdateCheck();
    const int lastCount = store.ReadLastUpdateCheckCount();
    store.WriteInstalledVersion(config.RunningVersion);
    result.DownloadURL = store.ReadCurrentURL();
    // A missing value reads as 1, so a first run checks for updates.
    result.ShowUpdate = store.ReadShowUpdate();

    // 2., 3. Notifications off, or today's requests used up: no request.
    if (result.ShowUpdate == 0) return;
    // Without a Today function the date is empty, and it is compared like any other date.
    const std::string today = config.Today ? config.Today() : std::string();
    // Example: a stored date equal to today with count 5 stops here; with count 4 the request goes
    // ahead as the fifth of the day.
    if (lastCheck == today && lastCount >= 5) return;

    // 4. Count this request.
    const int newCount = lastCheck != today ? 1 : lastCount + 1;
    // Only EIdException is swallowed, so the request still goes out; any other exception ends the
    // check in CheckNow.
    try {
        store.WriteLastUpdateCheck(today, newCount);
    } catch (const EIdException&) {
    }

    // 5., 6. Ask the service.
    const std::string reply = PostFormHttpsThenHttp(config.ServiceHost + kUpdateServicePath,
                                                    UpdateCheckFields(config), config.PostOptions, stop);

    // 7. Only a valid reply counts.
    const std::vector<std::string> lines = platform::SplitLines(reply);
    // IsValidUpdateReply demands at least four lines, so the first and second reply lines read
    // below are in range.
    if (!IsValidUpdateReply(lines, reply)) return;

    // 8. Keep the offered version and address; decide about the popup.
    result.ServerVersion = ExtractTagValue(lines[0], "version");
    store.WriteCurrentVersion(result.ServerVersion);
    result.DownloadURL = ExtractTagValue(lines[1], "url");
    store.WriteCurrentURL(result.DownloadURL);

    // The version counts as a number when it parses with its dots removed: "1.3" becomes "13".
    std::string digits = result.ServerVersion;
    std::erase(digits, '.');
    int number = 0;
    // A popup needs a version that differs from the running one and parses, ShowUpdate exactly 1
    // (other non-zero values allow the request but no popup), and at most three requests today.
    // Example: the fourth request of a day may store a new version but shows no popup.
    result.UpdateAvailable = result.ServerVersion != config.RunningVersion &&
                             platform::TryParseInt(digits, number) && result.ShowUpdate == 1 &&
                             (lastCheck != today || newCount <= 3);
}

}  // namespace

// Each byte is XORed with the state's high byte, written as two upper-case hex digits, and the
// state then advances with the output byte. Three bytes give six characters; an empty text gives
// an empty result.
std::string ScrambleText(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    uint16_t state = kSeed;
    for (unsigned char c : text) {
        const auto scrambled = static_cast<uint8_t>(c ^ (state >> 8));
        result += kHex[scrambled >> 4];
        result += kHex[scrambled & 0x0F];
        state = NextState(state, scrambled);
    }
    return result;
}

// Reads two characters at a time and mirrors ScrambleText by advancing with the byte just read.
// Any pair that is not hexadecimal makes the whole result empty, and a final unpaired character is
// never read. The bytes then go through platform::SanitizeUtf8.
std::string UnscrambleText(const std::string& scrambled) {
    std::string bytes;
    uint16_t state = kSeed;
    for (size_t i = 0; i + 1 < scrambled.size(); i += 2) {
        const int high = HexDigit(scrambled[i]), low = HexDigit(scrambled[i + 1]);
        if (high < 0 || low < 0) return {};
        const auto byte = static_cast<uint8_t>(high << 4 | low);
        bytes += static_cast<char>(byte ^ (state >> 8));
        state = NextState(state, byte);
    }
    return platform::SanitizeUtf8(bytes);
}

// Example: tag "Version" looks for "<version>" and "</version>"; "<version>1.3</version>" gives
// "1.3", but the same line with a leading blank gives empty. The length check rejects lines too
// short for both tags, so the substr length cannot underflow.
std::string ExtractTagValue(const std::string& line, const std::string& tag) {
    const std::string name = platform::AsciiLower(tag);
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    if (line.size() < open.size() + close.size() || !line.starts_with(open) || !line.ends_with(close))
        return {};
    return line.substr(open.size(), line.size() - open.size() - close.size());
}

// Each non-ASCII character becomes "?" before hashing, so two names that differ only in such
// characters share one key.
std::string UpdateStateKey(const std::string& applicationName) {
    return "SOFTWARE\\Microsoft\\VS\\ServiceModules\\" + platform::Md5HexUpper(AsciiBytes(applicationName));
}

// Only builds the key path; the registry is not touched until Open or a Write.
TUpdateStateStore::TUpdateStateStore(platform::TRegistry& registry, const std::string& applicationName)
    : registry_(registry), keyPath_(UpdateStateKey(applicationName) + "\\Settings") {}

void TUpdateStateStore::Open() {
    registry_.OpenKey(keyPath_, true);
    opened_ = true;
}

// Before Open every read answers nullopt and so gives its default; Write instead opens on demand.
std::optional<std::string> TUpdateStateStore::Read(const char* name) {
    if (!opened_) return std::nullopt;
    return registry_.ReadString(name);
}

void TUpdateStateStore::Write(const char* name, const std::string& value) {
    if (!opened_) Open();
    registry_.WriteString(name, value);
}

// A stored value that is not a number reads as 1, which keeps notifications on.
int TUpdateStateStore::ReadShowUpdate() {
    int value = 1;
    if (std::optional<std::string> text = Read(kShowUpdate); !text || !platform::TryParseInt(*text, value))
        return 1;
    return value;
}

void TUpdateStateStore::WriteShowUpdate(int value) {
    Write(kShowUpdate, std::to_string(value));
}

std::string TUpdateStateStore::ReadLastUpdateCheck() {
    return Read(kLastUpdateCheck).value_or("");
}

int TUpdateStateStore::ReadLastUpdateCheckCount() {
    int value = 0;
    if (std::optional<std::string> text = Read(kLastUpdateCheckCount);
        !text || !platform::TryParseInt(*text, value)) {
        return 0;
    }
    return value;
}

void TUpdateStateStore::WriteLastUpdateCheck(const std::string& date, int count) {
    Write(kLastUpdateCheck, date);
    Write(kLastUpdateCheckCount, std::to_string(count));
}

void TUpdateStateStore::WriteInstalledVersion(const std::string& version) {
    Write(kInstalledVersion, version);
}

std::string TUpdateStateStore::ReadCurrentVersion() {
    return Read(kCurrentVersion).value_or("");
}

void TUpdateStateStore::WriteCurrentVersion(const std::string& version) {
    Write(kCurrentVersion, version);
}

// A missing or non-hexadecimal stored value comes back empty.
std::string TUpdateStateStore::ReadCurrentURL() {
    return UnscrambleText(Read(kCurrentURL).value_or(""));
}

void TUpdateStateStore::WriteCurrentURL(const std::string& url) {
    Write(kCurrentURL, ScrambleText(url));
}

void StoreShowUpdate(platform::TRegistry& registry, const std::string& applicationName, bool on) {
    TUpdateStateStore store(registry, applicationName);
    store.Open();
    store.WriteShowUpdate(on ? 1 : 0);
}

// The host is read here, so SetMakerWebsiteHost must come first; Today reads the clock each time
// it is called.
TUpdateCheckConfig MakeUpdateCheckConfig(const std::string& applicationName,
                                         const std::string& runningVersion) {
    TUpdateCheckConfig config;
    config.ApplicationName = applicationName;
    config.RunningVersion = runningVersion;
    config.ServiceHost = MakerWebsiteHost();
    config.RegistryFile = platform::DefaultUserRegistryFile();
    config.OSDescription = platform::OperatingSystemDescription();
    config.LocaleName = platform::UserLocaleName();
    config.Today = [] { return platform::ShortDateString(std::time(nullptr)); };
    return config;
}

std::vector<TFormField> UpdateCheckFields(const TUpdateCheckConfig& config) {
    return {{"cmd", "check"},
            {"appname", config.ApplicationName},
            {"version", config.RunningVersion},
            {"os", config.OSDescription},
            {"local", config.LocaleName}};
}

// Example: a reply starting "ERROR" fails at once; four lines whose fourth is "<result>1</result>"
// pass, while "<result>2</result>" or only three lines fail.
bool IsValidUpdateReply(const std::vector<std::string>& replyLines, const std::string& reply) {
    if (reply.starts_with("ERROR") || replyLines.size() < 4) return false;
    const std::string result = ExtractTagValue(replyLines[3], "result");
    return result == "0" || result == "1";
}

// The catch takes every exception, and the release store publishes all fields written before it to
// a reader that loads with acquire.
void CheckNow(const TUpdateCheckConfig& config, TUpdateCheckResult& result, std::stop_token stop) {
    try {
        RunCheck(config, result, stop);
    } catch (...) {
        // A failed check is silent: no request, no reply or no store; the program goes on.
    }
    result.CheckFinished.store(true, std::memory_order_release);
}

// config_ and result_ are declared before thread_, so both exist before the thread starts running
// Execute; this member order must be kept.
TChecker::TChecker(TUpdateCheckConfig config)
    : config_(std::move(config)),
      result_(std::make_unique<TUpdateCheckResult>()),
      thread_([this](std::stop_token stop) { Execute(stop); }) {}

// thread_ is the last member, so it is destroyed first and joined while config_ and result_ still
// exist.
TChecker::~TChecker() = default;  // the thread is asked to stop and joined

// After Wait the thread is no longer joinable, so the destructor has nothing left to join.
void TChecker::Wait() {
    if (thread_.joinable()) thread_.join();
}

void TChecker::Execute(std::stop_token stop) {
    result_->CheckFinished.store(false, std::memory_order_relaxed);
    CheckNow(config_, *result_, stop);
}

// The first call only creates the checker and answers nothing. Each later call peeks at the
// result, and the call that first sees it finished sets done_, so every call after that answers
// nothing. Example: the check ends during tick 2, so tick 3 answers the outcome and tick 4 answers
// nothing.
std::optional<TUpdateCheckTicker::TOutcome> TUpdateCheckTicker::Tick() {
    if (done_) return std::nullopt;
    if (!checker_) {
        checker_ = factory_();
        return std::nullopt;
    }
    const TUpdateCheckResult& result = checker_->Result();
    if (!result.Finished()) return std::nullopt;
    done_ = true;
    return TOutcome{result.ShowUpdate != 0, result.UpdateAvailable, result.ServerVersion, result.DownloadURL};
}

std::string DownloadAddressToOpen(const std::string& downloadURL) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (downloadURL.size() <= scheme.size() || !StartsWithIgnoringCase(downloadURL, scheme)) continue;
        const bool clean = std::none_of(downloadURL.begin(), downloadURL.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        });
        if (clean) return downloadURL;
    }
    return MakerWebsiteRoot();
}
