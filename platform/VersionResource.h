#pragma once
// The version block of an executable and the three questions asked of it: its size, its
// contents, and the value at a block path.
//
// Each of our executables carries the block in its ELF section ".versioninfo", put there at build
// time (cmake/VersionInfo.cmake). The block is a tree of nodes, all numbers little-endian:
//
//   node     := u32 Length       bytes from the node's start to the end of its last child
//               u32 ValueLength  bytes of the value (a text value counts its terminating NUL)
//               u16 Type         0 = binary value, 1 = text value (UTF-8)
//               u16 Reserved     0
//               key              UTF-8, NUL-terminated, zero-padded to a multiple of 4
//               value            ValueLength bytes, zero-padded to a multiple of 4
//               children         nodes, each starting at a multiple of 4
//
//   "VS_VERSION_INFO"   value: the fixed file information (13 u32, TFixedFileInfo)
//     "StringFileInfo"
//       "040904E4"        one string table per translation code
//         "CompanyName"   text value ...
//     "VarFileInfo"
//       "Translation"     value: pairs of u16 (language, code page)
//
// A block path such as "\StringFileInfo\040904E4\CompanyName" names a node by its keys, compared
// without regard to case; empty components (a leading or trailing "\") are ignored and "\" alone
// names the root, whose value is the fixed file information.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kVersionSectionName = ".versioninfo";
inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

struct TFixedFileInfo {
    uint32_t Signature = kFixedFileInfoSignature;
    uint32_t StrucVersion = 0x00010000;
    uint32_t FileVersionMS = 0;  // major << 16 | minor
    uint32_t FileVersionLS = 0;  // release << 16 | build
    uint32_t ProductVersionMS = 0;
    uint32_t ProductVersionLS = 0;
    uint32_t FileFlagsMask = 0x3F;
    uint32_t FileFlags = 0;
    uint32_t FileOS = 0;
    uint32_t FileType = 1;  // an application
    uint32_t FileSubtype = 0;
    uint32_t FileDateMS = 0;
    uint32_t FileDateLS = 0;
};
inline constexpr size_t kFixedFileInfoSize = 13 * 4;

struct TTranslationEntry {
    uint16_t Language = 0;
    uint16_t CodePage = 0;
};

// Size in bytes of the version block of the file at `path`; 0 when there is none or the file
// cannot be read, with `error` set to the errno value (ENODATA: the file has no version block;
// ENOEXEC: it is not an ELF file).
uint32_t GetFileVersionInfoSize(const std::string& path, int& error);

// Loads the version block of the file into `data`. False, with `error` set, when it cannot be
// read or is malformed (EBADMSG).
bool GetFileVersionInfo(const std::string& path, std::vector<std::byte>& data, int& error);

// The value of the node at `subBlock` within `block`; false when there is no such node or the
// block is malformed.
bool VerQueryValue(std::span<const std::byte> block, std::string_view subBlock,
                   std::span<const std::byte>& value);

// Typed queries on top of VerQueryValue.
std::optional<TFixedFileInfo> QueryFixedFileInfo(std::span<const std::byte> block);
// Every entry of "\VarFileInfo\Translation"; nullopt when the node is missing or empty.
std::optional<std::vector<TTranslationEntry>> QueryTranslations(std::span<const std::byte> block);
// A text value up to its first NUL.
std::optional<std::string> QueryString(std::span<const std::byte> block, std::string_view subBlock);

// True when the whole block is a well-formed tree.
bool IsWellFormedVersionBlock(std::span<const std::byte> block);

// Builds a block (used by the build-time generator and by tests).
class TVersionBlockBuilder {
  public:
    TVersionBlockBuilder& SetFileVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build);
    TVersionBlockBuilder& SetProductVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build);
    // Translation entries in order; without any, the block has no "VarFileInfo".
    TVersionBlockBuilder& AddTranslation(uint16_t language, uint16_t codePage);
    // Adds a string to the table `tableKey` (created at its first use; tables and strings keep
    // their order).
    TVersionBlockBuilder& AddString(const std::string& tableKey, const std::string& name,
                                    const std::string& value);

    const TFixedFileInfo& FixedInfo() const { return fixed_; }
    std::vector<std::byte> Build() const;

  private:
    struct StringTable {
        std::string Key;
        std::vector<std::pair<std::string, std::string>> Strings;
    };
    TFixedFileInfo fixed_;
    std::vector<TTranslationEntry> translations_;
    std::vector<StringTable> tables_;
};

// Reads a version description, the input of the build-time generator. One setting per line:
//   FileVersion=1.2.0.0          (missing parts are 0)
//   ProductVersion=1.2.0.0
//   Translation=0409 04E4        (hexadecimal language and code page; repeatable)
//   StringTable=040904E4         (starts a string table; every later line Name=Value is a string
//   CompanyName=QUENDRA           of that table)
// Blank lines and lines starting with "#" are ignored. Raises EVersionDescriptionError.
TVersionBlockBuilder ParseVersionDescription(std::string_view description);

// C source that places `block` in the section ".versioninfo" of the program it is linked into.
std::string VersionBlockCSource(std::span<const std::byte> block);

}  // namespace platform
