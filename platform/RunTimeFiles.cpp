/*
 * Maps a run-time file name to a path: the copy beside the executable wins, then the installed
 * share folder one level above it, and when neither exists the path beside the executable is
 * returned anyway.
 */
#include "platform/RunTimeFiles.h"

#include <filesystem>
#include <system_error>

#include "platform/Files.h"

namespace platform {

std::string RunTimeFilePath(std::string_view name) {
    return RunTimeFilePath(ExecutableFolder(), name);
}

std::string RunTimeFilePath(std::string_view executableFolder, std::string_view name) {
    namespace fs = std::filesystem;
    const fs::path folder(executableFolder);
    const fs::path beside = folder / name;
    // With the error_code overload, exists() does not throw, and a place that cannot be checked
    // counts as absent.
    std::error_code error;
    if (fs::exists(beside, error)) return beside.string();
    // Spelled without "..", so messages and the About window show the plain installed path.
    const fs::path installed =
        (folder.parent_path() / "share" / kInstalledDataFolderName / name).lexically_normal();
    if (fs::exists(installed, error)) return installed.string();
    return beside.string();
}

}  // namespace platform
