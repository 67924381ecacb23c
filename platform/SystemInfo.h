#pragma once
// The operating system's description as the update check sends it:
//   name " (Version " major "." minor ", Build " build ", " "32-bit Edition" | "64-bit Edition" ")"
// The name is the distribution's PRETTY_NAME from os-release (else its NAME, else the kernel's
// name); the numbers are the kernel release's first three (6.1.0-18-amd64: Version 6.1, Build 0);
// the edition follows the machine type.

#include <string>
#include <string_view>

namespace platform {

// The distribution's name from the text of an os-release file; empty when it names none.
std::string OSNameFromOsRelease(std::string_view osRelease);

// The description from its parts (`kernelRelease` and `machine` as `uname` gives them).
std::string FormatOSDescription(const std::string& name, const std::string& kernelRelease,
                                const std::string& machine);

// The description of the running system (uname and /etc/os-release, else /usr/lib/os-release).
std::string OperatingSystemDescription();

// The MD5 digest of `data` as 32 upper-case hexadecimal digits.
std::string Md5HexUpper(std::string_view data);

}  // namespace platform
