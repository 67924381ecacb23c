#pragma once
// Files and folders: the running executable, the per-user configuration folder, whole-file reads
// and crash-safe whole-file writes.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the running executable (the target of /proc/self/exe); empty when unknown.
std::string ExecutablePath();
// Folder of the running executable, without a trailing "/".
std::string ExecutableFolder();

// The per-user configuration folder (the stand-in for the roaming application-data folder):
// $XDG_CONFIG_HOME when it is an absolute path, else the home folder + "/.config". Empty when
// neither can be determined. No trailing "/".
std::string UserConfigFolder();

// `folder` with a "/" at its end ("" stays "").
std::string IncludeTrailingPathDelimiter(std::string_view folder);

bool FileExists(const std::string& path);       // a regular file (links followed)
bool DirectoryExists(const std::string& path);  // a directory (links followed)

// The whole content of a file; nullopt (with errno set) when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Replaces the file's content by writing a temporary file beside it, flushing it to disk and
// renaming it over the old one, so a crash leaves the old or the new file, never half a file.
// The new file gets mode 0600 when it did not exist, else the old file's mode.
// Raises EFCreateError.
void WriteFileAtomically(const std::string& path, std::string_view content);

}  // namespace platform
