#pragma once
// The data folder and the program's settings file "settings.ini".
//
// The data folder is the executable's own folder when it can be written to, else the per-user
// folder <config>/<company>/<product>/. The settings file lives there and holds one option,
// "Settings"/"MinimizeToSystemTray"; every change rewrites the whole file at once.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/IniFile.h"

namespace platform {

// Whether a file can be created in `folder`: creates folder + "chk.tmp" exclusively (it must not
// exist yet), removes it at once and closes it. Any failure, an existing "chk.tmp" included,
// answers false.
bool IsFolderWritable(const std::string& folder);

// Chooses the data folder (always ending with "/"): `programFolder` when it is writable, else
// `appDataFolder`/company/product/, creating both levels (failures ignored). An empty
// `appDataFolder` stands for the temporary folder, so the settings never land in the file system
// root.
std::string ChooseDataFolder(const std::string& programFolder, const std::string& appDataFolder,
                             const std::string& companyName, const std::string& productName);
// The same for the running program: its executable's folder and the user's configuration folder.
std::string ChooseDataFolder(const std::string& companyName, const std::string& productName);

inline constexpr const char* kSettingsFileName = "settings.ini";
inline constexpr const char* kSettingsSection = "Settings";
inline constexpr const char* kMinimizeToSystemTrayKey = "MinimizeToSystemTray";

// The settings file of the program, bound to DataFolder + "settings.ini" for the whole run.
class TSettingsStore {
  public:
    // Opens the settings: loads the file when it exists. A file that cannot be read or is not
    // valid UTF-8 is deleted and the settings start empty (every option at its default). Never
    // raises.
    explicit TSettingsStore(const std::string& dataFolder);

    const std::string& FileName() const { return file_.FileName(); }

    // True exactly when "Settings"/"MinimizeToSystemTray" is "ON" (letter case matters).
    bool MinimizeToSystemTray() const;
    // Stores the option as "ON" or "OFF" and rewrites the file. The in-memory value keeps the new
    // setting even when the write fails, so a later successful write stores it. Raises
    // EFCreateError (for the window to show) when the file cannot be written.
    void SetMinimizeToSystemTray(bool on);

    const TMemIniFile& File() const { return file_; }

  private:
    TMemIniFile file_;
};

// The steps of "Reset to Defaults" after the user has confirmed: deletes
// DataFolder + "settings.ini" (a missing file or a failed delete is not reported), starts a new
// instance of `executablePath` without arguments, then calls `requestTerminate` so the running
// instance ends normally, and answers the new instance's process id. When the new instance cannot
// be started, EProcessStartError is raised and `requestTerminate` is not called, so the user
// keeps a running program.
pid_t ResetToDefaults(const std::string& dataFolder, const std::string& executablePath,
                      const std::function<void()>& requestTerminate);

}  // namespace platform
