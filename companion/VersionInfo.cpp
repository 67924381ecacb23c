/*
 * Reads an executable's version block through platform/VersionResource.h and turns it into text
 * fields, a four-part file version and the program's identity. Both readers call LoadVersionBlock,
 * so each call loads the file again, and ReadApplicationIdentity loads it twice. Every failure
 * raises platform::EOSError.
 */
#include "companion/VersionInfo.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/Errors.h"
#include "platform/VersionResource.h"

namespace {

// Loads the version block of `path` or raises the system's error.
std::vector<std::byte> LoadVersionBlock(const std::string& path) {
    // A size of 0 means there is no block, and `error` then holds the system's error number for
    // EOSError.
    int error = 0;
    if (platform::GetFileVersionInfoSize(path, error) == 0) throw platform::EOSError(error);
    std::vector<std::byte> block;
    if (!platform::GetFileVersionInfo(path, block, error)) throw platform::EOSError(error);
    return block;
}

}  // namespace

void GetEXEVersionData(const std::string& path, TEXEVersionData& data) {
    const std::vector<std::byte> block = LoadVersionBlock(path);
    const auto translations = platform::QueryTranslations(block);
    if (!translations) throw platform::EOSError(ENODATA);

    // Eight hexadecimal digits plus the terminator fit in 16 bytes; example: language 0x1234 and
    // code page 0xAB give "123400AB".
    char code[16];
    std::snprintf(code, sizeof code, "%.4X%.4X", translations->front().Language,
                  translations->front().CodePage);
    const std::string prefix = std::string("\\StringFileInfo\\") + code;

    const std::pair<const char*, std::string*> fields[] = {
        {"\\CompanyName", &data.CompanyName},           {"\\FileDescription", &data.FileDescription},
        {"\\FileVersion", &data.FileVersion},           {"\\InternalName", &data.InternalName},
        {"\\LegalCopyright", &data.LegalCopyright},     {"\\LegalTrademarks", &data.LegalTrademarks},
        {"\\OriginalFileName", &data.OriginalFileName}, {"\\ProductName", &data.ProductName},
        {"\\ProductVersion", &data.ProductVersion},     {"\\Comments", &data.Comments},
        {"\\PrivateBuild", &data.PrivateBuild},         {"\\SpecialBuild", &data.SpecialBuild},
    };
    for (const auto& [name, field] : fields) {
        if (std::optional<std::string> value = platform::QueryString(block, prefix + name)) *field = *value;
    }
}

TFileVersion GetEXEFileVersion(const std::string& path) {
    const std::vector<std::byte> block = LoadVersionBlock(path);
    const auto fixed = platform::QueryFixedFileInfo(block);
    if (!fixed) throw platform::EOSError(ENODATA);
    // The high half of FileVersionMS is the major number and the low half the minor; FileVersionLS
    // holds release and build the same way. Example: FileVersionMS 0x00010002 gives 1.2.
    return {static_cast<uint16_t>(fixed->FileVersionMS >> 16), static_cast<uint16_t>(fixed->FileVersionMS),
            static_cast<uint16_t>(fixed->FileVersionLS >> 16), static_cast<uint16_t>(fixed->FileVersionLS)};
}

std::string VersionText(const TFileVersion& version) {
    return std::to_string(version.Major) + "." + std::to_string(version.Minor);
}

TApplicationIdentity ReadApplicationIdentity(const std::string& path) {
    TEXEVersionData data;
    GetEXEVersionData(path, data);
    // GetEXEFileVersion loads the block a second time; a failure in either step raises before any
    // identity is returned.
    return {data.CompanyName, data.ProductName, VersionText(GetEXEFileVersion(path))};
}
