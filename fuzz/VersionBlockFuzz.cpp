// The version block reader: the queries on any block, and the ELF section reader on any file.
// Besides not failing: a value found lies inside the block, and a block that the builder made
// from what was read is well formed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/VersionResource.h"

namespace {

void CheckInside(std::span<const std::byte> block, std::span<const std::byte> value) {
    if (value.empty()) return;
    if (value.data() < block.data() || value.data() + value.size() > block.data() + block.size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::byte> block(reinterpret_cast<const std::byte*>(data), size);
    (void)platform::IsWellFormedVersionBlock(block);

    for (const std::string_view path :
         {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904E4\\FileVersion", "\\StringFileInfo",
          "\\\\x\\", ""}) {
        std::span<const std::byte> value;
        if (platform::VerQueryValue(block, path, value)) CheckInside(block, value);
    }
    const auto fixed = platform::QueryFixedFileInfo(block);
    const auto translations = platform::QueryTranslations(block);
    platform::TVersionBlockBuilder builder;
    if (fixed) {
        builder.SetFileVersion(fixed->FileVersionMS >> 16, fixed->FileVersionMS & 0xFFFF,
                               fixed->FileVersionLS >> 16, fixed->FileVersionLS & 0xFFFF);
    }
    if (translations) {
        for (const auto& entry : *translations) {
            builder.AddTranslation(entry.Language, entry.CodePage);
            char table[9];
            std::snprintf(table, sizeof table, "%04X%04X", entry.Language, entry.CodePage);
            const std::string tableKey = table;
            for (const char* name : {"CompanyName", "FileVersion", "ProductName"}) {
                if (auto text = platform::QueryString(block, "\\StringFileInfo\\" + tableKey + "\\" + name)) {
                    builder.AddString(tableKey, name, *text);
                }
            }
        }
    }
    if (!platform::IsWellFormedVersionBlock(builder.Build())) std::abort();

    // The same bytes as a whole file: the ELF reader must refuse or read them without failing.
    static const fuzzing::MemoryFile file;
    file.SetContent(std::string_view(reinterpret_cast<const char*>(data), size));
    int error = 0;
    std::vector<std::byte> loaded;
    (void)platform::GetFileVersionInfoSize(file.Path(), error);
    if (platform::GetFileVersionInfo(file.Path(), loaded, error)) (void)platform::QueryFixedFileInfo(loaded);
    return 0;
}
