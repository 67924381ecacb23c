#pragma once
// Reads one named section of an ELF file (32 or 64 bit, either byte order).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The largest section this reader loads; version blocks are a few hundred bytes.
inline constexpr uint64_t kMaxElfSectionSize = 1 << 20;

// Finds section `name` in the ELF file at `path` and gives its size. On failure answers false
// and sets `error`: the errno value of a failed open or read, ENOEXEC for a file that is not ELF
// or is malformed, ENODATA when there is no such section (or it has no contents in the file),
// EFBIG when it is larger than kMaxElfSectionSize.
bool ElfSectionSize(const std::string& path, std::string_view name, uint64_t& size, int& error);

// The same, and reads the section's contents into `contents`.
bool ReadElfSection(const std::string& path, std::string_view name, std::vector<std::byte>& contents,
                    int& error);

}  // namespace platform
