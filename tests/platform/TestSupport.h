#pragma once
// Helpers shared by the platform and companion tests: a private temporary folder, whole-file
// reads and writes, and ELF files carrying a given section (version block fixtures).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder below the temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/proxytest.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

inline std::string AsString(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes a minimal ELF file (no program headers) whose sections are the null section, the given
// section (when `sectionName` is not empty) and the section-name table.
inline void WriteElfFile(const std::string& path, const std::string& sectionName,
                         const std::vector<std::byte>& data, bool is64 = true, bool bigEndian = false) {
    std::string out;
    auto put = [&](uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
            out += static_cast<char>((value >> shift) & 0xFF);
        }
    };
    const int word = is64 ? 8 : 4;
    const uint64_t headerSize = is64 ? 64 : 52;
    const uint64_t entrySize = is64 ? 64 : 40;

    std::string names(1, '\0');
    uint64_t sectionNameAt = 0;
    if (!sectionName.empty()) {
        sectionNameAt = names.size();
        names += sectionName + '\0';
    }
    const uint64_t namesNameAt = names.size();
    names += std::string(".shstrtab") + '\0';

    const uint64_t dataAt = headerSize;
    const uint64_t namesAt = dataAt + data.size();
    uint64_t tableAt = namesAt + names.size();
    tableAt = (tableAt + 7) & ~uint64_t(7);
    const uint16_t count = sectionName.empty() ? 2 : 3;

    // File header.
    out +=
        "\x7F"
        "ELF";
    out += static_cast<char>(is64 ? 2 : 1);
    out += static_cast<char>(bigEndian ? 2 : 1);
    out += static_cast<char>(1);
    out.append(9, '\0');
    put(2, 2);           // executable
    put(62, 2);          // machine (any)
    put(1, 4);           // version
    put(0, word);        // entry
    put(0, word);        // program headers
    put(tableAt, word);  // section headers
    put(0, 4);           // flags
    put(headerSize, 2);
    put(0, 2);
    put(0, 2);
    put(entrySize, 2);
    put(count, 2);
    put(count - 1, 2);  // the name table is the last section

    for (std::byte b : data) out += static_cast<char>(b);
    out += names;
    out.resize(tableAt, '\0');

    auto section = [&](uint64_t name, uint64_t type, uint64_t offset, uint64_t size) {
        put(name, 4);
        put(type, 4);
        put(0, word);  // flags
        put(0, word);  // address
        put(offset, word);
        put(size, word);
        put(0, 4);  // link
        put(0, 4);  // info
        put(1, word);
        put(0, word);
    };
    section(0, 0, 0, 0);
    if (!sectionName.empty()) section(sectionNameAt, 1, dataAt, data.size());
    section(namesNameAt, 3, namesAt, names.size());
    WriteFile(path, out);
}

}  // namespace testsupport
