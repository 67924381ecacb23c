/*
 * Picks the folder where the program keeps its data and wraps the settings file kept there.
 * ChooseDataFolder probes the program folder with IsFolderWritable and otherwise builds a per-user
 * folder. TSettingsStore loads the ini file from the chosen folder and writes each change through
 * at once. ResetToDefaults deletes the same file name before starting a new instance.
 */
#include "platform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace platform {

bool IsFolderWritable(const std::string& folder) {
    const std::string probe = IncludeTrailingPathDelimiter(folder) + "chk.tmp";
    // O_EXCL makes the probe fail rather than reuse an existing file, and O_NOFOLLOW refuses a
    // symbolic link under the probe name.
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::unlink(probe.c_str());
    ::close(fd);
    return true;
}

std::string ChooseDataFolder(const std::string& programFolder, const std::string& appDataFolder,
                             const std::string& companyName, const std::string& productName) {
    if (!programFolder.empty() && IsFolderWritable(programFolder))
        return IncludeTrailingPathDelimiter(programFolder);

    std::string base = appDataFolder;
    if (base.empty()) {
        const char* temporary = std::getenv("TMPDIR");
        // Only an absolute TMPDIR is taken; a relative or unset one falls back to /tmp.
        base = (temporary != nullptr && temporary[0] == '/') ? temporary : "/tmp";
    }
    base = IncludeTrailingPathDelimiter(base);
    const std::string company = base + companyName;
    const std::string product = IncludeTrailingPathDelimiter(company) + productName;
    ::mkdir(company.c_str(), 0700);
    ::mkdir(product.c_str(), 0700);
    return IncludeTrailingPathDelimiter(product);
}

std::string ChooseDataFolder(const std::string& companyName, const std::string& productName) {
    return ChooseDataFolder(ExecutableFolder(), UserConfigFolder(), companyName, productName);
}

TSettingsStore::TSettingsStore(const std::string& dataFolder)
    : file_(IncludeTrailingPathDelimiter(dataFolder) + kSettingsFileName) {
    try {
        file_.Load();
    } catch (const EIdException&) {
        // Unreadable or not UTF-8: start over with an empty file rather than refuse to start.
        ::unlink(file_.FileName().c_str());
        // A fresh TMemIniFile bound to the same name discards whatever the failed load left in
        // memory, and the second Load sees a missing file when the delete worked.
        file_ = TMemIniFile(file_.FileName());
        try {
            file_.Load();
        } catch (const EIdException&) {
            // When the file survived the delete and still cannot be loaded, the store settles for
            // an empty in-memory file.
            file_ = TMemIniFile(file_.FileName());
        }
    }
}

bool TSettingsStore::MinimizeToSystemTray() const {
    return file_.ReadString(kSettingsSection, kMinimizeToSystemTrayKey, "") == "ON";
}

void TSettingsStore::SetMinimizeToSystemTray(bool on) {
    file_.WriteString(kSettingsSection, kMinimizeToSystemTrayKey, on ? "ON" : "OFF");
    file_.UpdateFile();
}

pid_t ResetToDefaults(const std::string& dataFolder, const std::string& executablePath,
                      const std::function<void()>& requestTerminate) {
    ::unlink((IncludeTrailingPathDelimiter(dataFolder) + kSettingsFileName).c_str());
    const pid_t instance = StartProcess(executablePath, {});
    if (requestTerminate) requestTerminate();
    return instance;
}

}  // namespace platform
