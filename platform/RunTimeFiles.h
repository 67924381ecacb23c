#pragma once
// Where the program's run-time files are: the language folder "Languages" (with
// "LanguageCodes.csv") and "license.txt".
//
// One rule serves the build tree, a copied folder and an installed tree alike: a file beside the
// executable wins (build/bin/license.txt); otherwise the installed place is
// <executable folder>/../share/proxy-server/ (/usr/bin/proxyd finds /usr/share/proxy-server/).

#include <string>
#include <string_view>

namespace platform {

// Name of the folder under <prefix>/share that an installed tree keeps the run-time files in.
inline constexpr std::string_view kInstalledDataFolderName = "proxy-server";

// Path of the run-time file or folder `name` ("license.txt", "Languages") for the running
// executable. See the rule above; when neither place has it, the path beside the executable.
std::string RunTimeFilePath(std::string_view name);

// The same rule for an executable in `executableFolder`.
std::string RunTimeFilePath(std::string_view executableFolder, std::string_view name);

}  // namespace platform
