#pragma once
// The version strings and the file version of an executable, read from its version block
// (platform/VersionResource.h), and the program's identity built from them.

#include <cstdint>
#include <string>

// The text values of a version block. Create it empty; GetEXEVersionData fills what it finds.
struct TEXEVersionData {
    std::string CompanyName;
    std::string FileDescription;
    std::string FileVersion;
    std::string InternalName;
    std::string LegalCopyright;
    std::string LegalTrademarks;
    std::string OriginalFileName;
    std::string ProductName;
    std::string ProductVersion;
    std::string Comments;
    std::string PrivateBuild;
    std::string SpecialBuild;
};

// Fills `data` from the version block of the file at `path`, using the first translation entry
// only: each string of the table "%.4X%.4X" (language, code page) that exists replaces its field;
// the others keep their values. Raises platform::EOSError with the system's error text when the
// file has no version block (or cannot be read), when the block cannot be loaded, or when it has
// no translation table.
void GetEXEVersionData(const std::string& path, TEXEVersionData& data);

// The fixed file version of an executable.
struct TFileVersion {
    uint16_t Major = 0;
    uint16_t Minor = 0;
    uint16_t Release = 0;
    uint16_t Build = 0;
};
// Raises platform::EOSError like GetEXEVersionData (ENODATA when the block has no fixed part).
TFileVersion GetEXEFileVersion(const std::string& path);
// "%d.%d" of the major and minor number: the running version as the program shows and sends it.
std::string VersionText(const TFileVersion& version);

// The program's identity, read once at start-up from its own executable.
struct TApplicationIdentity {
    std::string CompanyName;
    std::string ProductName;
    std::string VersionText;  // "1.2"
    // CompanyName + " - " + ProductName: window caption, tray hint, "appname=" of the services.
    std::string DisplayName() const { return CompanyName + " - " + ProductName; }
};
// Reads the identity of the executable at `path`; raises like GetEXEVersionData.
TApplicationIdentity ReadApplicationIdentity(const std::string& path);
