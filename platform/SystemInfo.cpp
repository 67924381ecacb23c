/*
 * Builds the operating system description from uname and os-release, and computes an upper-case
 * MD5 hex digest through OpenSSL. OperatingSystemDescription reads the first os-release file that
 * can be read and takes its name through OSNameFromOsRelease. It falls back to the kernel name and
 * hands name, release and machine to FormatOSDescription, which joins them into one line.
 */
#include "platform/SystemInfo.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <memory>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace platform {

namespace {

// The value of an os-release assignment: quotes removed, backslash escapes resolved.
std::string UnquoteShellValue(std::string_view value) {
    std::string result;
    // quote holds the open quote character, or 0 outside quotes; a quote of the other kind inside
    // quotes is kept as text.
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
            result += value[++i];
        } else {
            result += c;
        }
    }
    return result;
}

bool Is64BitMachine(const std::string& machine) {
    // Any machine name containing "64" (x86_64, aarch64, ppc64le) counts as 64-bit; s390x is the
    // one name added by hand.
    return machine.find("64") != std::string::npos || machine == "s390x";
}

}  // namespace

std::string OSNameFromOsRelease(std::string_view osRelease) {
    std::string prettyName, name;
    for (const std::string& line : SplitLines(osRelease)) {
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const size_t equals = trimmed.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed.substr(0, equals);
        const std::string value = UnquoteShellValue(std::string_view(trimmed).substr(equals + 1));
        if (key == "PRETTY_NAME") prettyName = value;
        if (key == "NAME") name = value;
    }
    // PRETTY_NAME wins over NAME, and a later assignment of the same key replaces an earlier one.
    return Trim(!prettyName.empty() ? prettyName : name);
}

std::string FormatOSDescription(const std::string& name, const std::string& kernelRelease,
                                const std::string& machine) {
    // The leading numbers of the release, as in 6.1.0-18-amd64 or 5.15.0.
    int numbers[3] = {0, 0, 0};
    size_t position = 0;
    // Example: 6.1.0-18-amd64 gives 6, 1, 0; 5.15 stops after two numbers and leaves the build at
    // 0; a release that does not start with a digit leaves all three at 0.
    for (int index = 0; index < 3 && position < kernelRelease.size(); ++index) {
        size_t end = position;
        while (end < kernelRelease.size() && kernelRelease[end] >= '0' && kernelRelease[end] <= '9') ++end;
        if (end == position) break;
        // The result is not checked: a digit run too long for int makes TryParseInt fail, which
        // leaves that number at 0.
        TryParseInt(std::string_view(kernelRelease).substr(position, end - position), numbers[index]);
        if (end >= kernelRelease.size() || kernelRelease[end] != '.') break;
        position = end + 1;
    }
    return name + " (Version " + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + ", Build " +
           std::to_string(numbers[2]) + ", " +
           (Is64BitMachine(machine) ? "64-bit Edition" : "32-bit Edition") + ")";
}

std::string OperatingSystemDescription() {
    utsname system{};
    ::uname(&system);
    std::string name;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (std::optional<std::string> content = ReadWholeFile(path)) {
            name = OSNameFromOsRelease(*content);
            break;
        }
    }
    // The first readable file decides even when it names nothing; in that case the kernel's own
    // name is used.
    if (name.empty()) name = system.sysname;
    return FormatOSDescription(name, system.release, system.machine);
}

std::string Md5HexUpper(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw EDigestUnavailable("MD5");
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so each byte gives two upper-case digits and the 16-byte
        // MD5 digest gives 32.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace platform
