#pragma once
// The background update check: once per program start, on its own thread, it asks the maker's
// update service which version is current and decides whether the update popup is due. At most
// five requests and three popups per calendar day; none when notifications are off. Its state
// lives in the per-user registry under UpdateStateKey.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "companion/PostForm.h"

namespace platform {
class TRegistry;
}

// The scrambled form of the stored download address: UTF-8 bytes through a 16-bit state mixer,
// written as upper-case hexadecimal. UnscrambleText gives back the text; a pair of characters
// that is not hexadecimal makes it empty; a trailing odd digit is ignored.
std::string ScrambleText(const std::string& text);
std::string UnscrambleText(const std::string& scrambled);

// The value of a reply line "<tag>value</tag>" (the tag lower-cased; exact otherwise, nothing
// trimmed); empty for any other line.
std::string ExtractTagValue(const std::string& line, const std::string& tag);

// "SOFTWARE\Microsoft\VS\ServiceModules\" + MD5 of the application name (as 7-bit ASCII) in 32
// upper-case hexadecimal digits.
std::string UpdateStateKey(const std::string& applicationName);

// The stored state of the update check: the values of UpdateStateKey + "\Settings", all text.
class TUpdateStateStore {
  public:
    TUpdateStateStore(platform::TRegistry& registry, const std::string& applicationName);

    // Opens (creating when missing) the key; raises when the store cannot be read or written.
    void Open();

    // Reads give their default when the value is missing, unreadable or (for numbers) not a
    // number. Writes raise on failure.
    int ReadShowUpdate();  // default 1
    void WriteShowUpdate(int value);
    std::string ReadLastUpdateCheck();  // default ""
    int ReadLastUpdateCheckCount();     // default 0
    void WriteLastUpdateCheck(const std::string& date, int count);
    void WriteInstalledVersion(const std::string& version);
    std::string ReadCurrentVersion();
    void WriteCurrentVersion(const std::string& version);
    std::string ReadCurrentURL();                  // unscrambled
    void WriteCurrentURL(const std::string& url);  // scrambled

  private:
    std::optional<std::string> Read(const char* name);
    void Write(const char* name, const std::string& value);

    platform::TRegistry& registry_;
    std::string keyPath_;
    bool opened_ = false;
};

// Writes ShowUpdate for the "Update Notifications" menu command (1 on, 0 off); affects the next
// start. Raises on failure.
void StoreShowUpdate(platform::TRegistry& registry, const std::string& applicationName, bool on);

// Results of the check, shared with the UI thread. The checker writes every field before it sets
// CheckFinished (release); the UI reads them only after it has seen CheckFinished (acquire).
struct TUpdateCheckResult {
    std::atomic<bool> CheckFinished{false};
    bool UpdateAvailable = false;
    int ShowUpdate = 1;
    std::string ServerVersion;
    std::string DownloadURL;

    bool Finished() const { return CheckFinished.load(std::memory_order_acquire); }
};

// What the check needs to know. Every member has the running program's value by default
// (MakeUpdateCheckConfig); tests replace them.
struct TUpdateCheckConfig {
    std::string ApplicationName;  // "QUENDRA - Proxy Server"
    std::string RunningVersion;   // "1.2"
    std::string ServiceHost;      // the maker's web site (host[:port])
    std::string RegistryFile;     // the per-user registry store
    std::string OSDescription;
    std::string LocaleName;
    std::function<std::string()> Today;  // today in the user's short date format
    TPostFormOptions PostOptions;        // 10000 ms limits
};
TUpdateCheckConfig MakeUpdateCheckConfig(const std::string& applicationName,
                                         const std::string& runningVersion);

// The fields of the request, in order: cmd, appname, version, os, local.
std::vector<TFormField> UpdateCheckFields(const TUpdateCheckConfig& config);

// True when `reply` is usable: it does not begin with "ERROR" and its fourth line carries a
// "result" of "0" or "1".
bool IsValidUpdateReply(const std::vector<std::string>& replyLines, const std::string& reply);

// The whole check, on the calling thread: reads and writes the store, asks the service when due,
// fills `result` and sets CheckFinished last. Never raises; a failure ends the check quietly.
void CheckNow(const TUpdateCheckConfig& config, TUpdateCheckResult& result, std::stop_token stop = {});

// The check's thread: starts at construction and runs CheckNow. Destroying it asks a request
// that is still under way to stop and waits for the thread, so nothing outlives its owner.
class TChecker {
  public:
    explicit TChecker(TUpdateCheckConfig config);
    ~TChecker();
    TChecker(const TChecker&) = delete;
    TChecker& operator=(const TChecker&) = delete;

    const TUpdateCheckResult& Result() const { return *result_; }
    // Waits until the check has ended (for shutdown paths and tests; the window polls instead).
    void Wait();

  private:
    void Execute(std::stop_token stop);

    TUpdateCheckConfig config_;
    std::unique_ptr<TUpdateCheckResult> result_;
    std::jthread thread_;
};

// The address the update popup opens for `downloadURL`. The address comes from a reply that may
// have travelled over plain http, so only an "http://" or "https://" address (scheme letter case
// ignored) with something after the scheme and no blank or control character is opened as it
// is; anything else, like an empty one, gives the maker's site root.
std::string DownloadAddressToOpen(const std::string& downloadURL);

// The tick logic of the main window's 1000 ms timer: the first tick starts the check; later
// ticks wait for it to finish and then tell the window, once, what to do.
class TUpdateCheckTicker {
  public:
    using TCheckerFactory = std::function<std::unique_ptr<TChecker>()>;
    explicit TUpdateCheckTicker(TCheckerFactory factory) : factory_(std::move(factory)) {}

    struct TOutcome {
        bool MenuItemChecked;  // "Update Notifications": false when ShowUpdate is 0
        bool ShowPopup;        // create the update popup
        std::string ServerVersion;
        std::string DownloadURL;
    };
    // Call on every tick. Answers the outcome on the tick that sees the check finished; the
    // window then stops its timer for good and enables the menu item.
    std::optional<TOutcome> Tick();
    bool Done() const { return done_; }

  private:
    TCheckerFactory factory_;
    std::unique_ptr<TChecker> checker_;
    bool done_ = false;
};
