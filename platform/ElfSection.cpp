/*
 * Finds a named section of an ELF file by reading only the parts it needs, through pread. Locate
 * opens the file and ElfReader records its size. Find checks the identification bytes to learn the
 * word size and byte order, then reads the section header table and the section name table and
 * compares names. Each read is checked against the file size first. Any failure is thrown as an
 * ElfFailure and turned into an errno value by Locate, which also applies the size limit and reads
 * the contents when asked.
 */
#include "platform/ElfSection.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

class ReadOnlyFile {
  public:
    // fd_ is -1 when open fails, and Locate reads errno right after construction.
    explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

// Failures inside the parser; turned into an errno value at the boundary.
struct ElfFailure {
    int Error;
};

class ElfReader {
  public:
    explicit ElfReader(int fd) : fd_(fd) {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) throw ElfFailure{errno};
        // The recorded size bounds every later read through CheckRange; a directory can be opened
        // read-only, so it is refused here.
        if (S_ISDIR(info.st_mode)) throw ElfFailure{EISDIR};
        fileSize_ = static_cast<uint64_t>(info.st_size);
    }

    // Locates the section; answers its offset and size in the file.
    void Find(std::string_view name, uint64_t& offset, uint64_t& size) {
        unsigned char ident[EI_NIDENT];
        ReadAt(0, ident, sizeof ident);
        if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) throw ElfFailure{ENOEXEC};
        if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) throw ElfFailure{ENOEXEC};
        if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) throw ElfFailure{ENOEXEC};
        is64_ = ident[EI_CLASS] == ELFCLASS64;
        bigEndian_ = ident[EI_DATA] == ELFDATA2MSB;

        // Offsets of e_shoff, e_shentsize, e_shnum, e_shstrndx in the file header.
        const uint64_t sectionTable = is64_ ? Word(0x28, 8) : Word(0x20, 4);
        const uint64_t entrySize = is64_ ? Word(0x3A, 2) : Word(0x2E, 2);
        uint64_t count = is64_ ? Word(0x3C, 2) : Word(0x30, 2);
        uint64_t namesIndex = is64_ ? Word(0x3E, 2) : Word(0x32, 2);
        if (sectionTable == 0) throw ElfFailure{ENODATA};
        // A smaller entry would let SectionField read past its entry; this check also keeps
        // entrySize nonzero for the division below.
        if (entrySize < (is64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr))) throw ElfFailure{ENOEXEC};
        // These must be set before the SectionField calls below, which read section 0.
        tableOffset_ = sectionTable;
        entrySize_ = entrySize;
        // Many sections: the real count and name-table index live in section 0.
        if (count == 0) count = SectionField(0, Field::Size);
        if (namesIndex == SHN_XINDEX) namesIndex = SectionField(0, Field::Link);
        // Bounding count by what the file can hold keeps a huge count in a short file from driving
        // a long loop.
        if (count > fileSize_ / entrySize || namesIndex >= count) throw ElfFailure{ENOEXEC};

        const uint64_t namesOffset = SectionField(namesIndex, Field::Offset);
        const uint64_t namesSize = SectionField(namesIndex, Field::Size);
        CheckRange(namesOffset, namesSize);
        std::string names(namesSize, '\0');
        ReadAt(namesOffset, names.data(), namesSize);

        // Index 0 is the reserved null entry and is skipped.
        for (uint64_t index = 1; index < count; ++index) {
            const uint64_t nameAt = SectionField(index, Field::Name);
            // A name that starts outside the table or lacks a terminating NUL is skipped rather
            // than treated as an error.
            if (nameAt >= names.size()) continue;
            const size_t end = names.find('\0', nameAt);
            if (end == std::string::npos) continue;
            if (std::string_view(names).substr(nameAt, end - nameAt) != name) continue;
            // A SHT_NOBITS section takes no bytes in the file, so there is nothing at its offset
            // to read.
            if (SectionField(index, Field::Type) == SHT_NOBITS) throw ElfFailure{ENODATA};
            offset = SectionField(index, Field::Offset);
            size = SectionField(index, Field::Size);
            CheckRange(offset, size);
            return;
        }
        throw ElfFailure{ENODATA};
    }

    void ReadAt(uint64_t offset, void* buffer, uint64_t length) const {
        CheckRange(offset, length);
        auto* bytes = static_cast<unsigned char*>(buffer);
        uint64_t done = 0;
        while (done < length) {
            // pread may return fewer bytes than asked; the loop continues from where it stopped
            // and retries after a signal interruption.
            const ssize_t got = ::pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw ElfFailure{errno};
            }
            // End of file before length bytes means the file is shorter than its headers claim.
            if (got == 0) throw ElfFailure{ENOEXEC};
            done += static_cast<uint64_t>(got);
        }
    }

  private:
    enum class Field { Name, Type, Offset, Size, Link };

    void CheckRange(uint64_t offset, uint64_t length) const {
        // Written as a subtraction so that offset + length cannot overflow.
        if (offset > fileSize_ || length > fileSize_ - offset) throw ElfFailure{ENOEXEC};
    }

    uint64_t Word(uint64_t offset, int width) const {
        unsigned char bytes[8];
        ReadAt(offset, bytes, width);
        uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            // Example: width 2 with the bytes 01 02 gives 0x0201 little-endian and 0x0102
            // big-endian.
            const int shift = bigEndian_ ? 8 * (width - 1 - i) : 8 * i;
            value |= static_cast<uint64_t>(bytes[i]) << shift;
        }
        return value;
    }

    uint64_t SectionField(uint64_t index, Field field) const {
        // entrySize_ may exceed the struct size; each field is read at its fixed offset within its
        // entry.
        const uint64_t base = tableOffset_ + index * entrySize_;
        if (is64_) {
            switch (field) {
                case Field::Name:
                    return Word(base + 0x00, 4);
                case Field::Type:
                    return Word(base + 0x04, 4);
                case Field::Offset:
                    return Word(base + 0x18, 8);
                case Field::Size:
                    return Word(base + 0x20, 8);
                case Field::Link:
                    return Word(base + 0x28, 4);
            }
        }
        switch (field) {
            case Field::Name:
                return Word(base + 0x00, 4);
            case Field::Type:
                return Word(base + 0x04, 4);
            case Field::Offset:
                return Word(base + 0x10, 4);
            case Field::Size:
                return Word(base + 0x14, 4);
            case Field::Link:
                return Word(base + 0x18, 4);
        }
        return 0;
    }

    int fd_;
    uint64_t fileSize_ = 0;
    bool is64_ = true;
    bool bigEndian_ = false;
    uint64_t tableOffset_ = 0;
    uint64_t entrySize_ = 0;
};

bool Locate(const std::string& path, std::string_view name, std::vector<std::byte>* contents, uint64_t& size,
            int& error) {
    ReadOnlyFile file(path);
    if (file.Get() < 0) {
        error = errno;
        return false;
    }
    try {
        ElfReader reader(file.Get());
        uint64_t offset = 0;
        reader.Find(name, offset, size);
        // The limit is checked before resize, so at most kMaxElfSectionSize bytes are allocated;
        // it applies to the size-only query too.
        if (size > kMaxElfSectionSize) throw ElfFailure{EFBIG};
        // A null contents means only the size is wanted.
        if (contents != nullptr) {
            contents->resize(size);
            reader.ReadAt(offset, contents->data(), size);
        }
        return true;
    } catch (const ElfFailure& failure) {
        error = failure.Error;
        return false;
    }
}

}  // namespace

bool ElfSectionSize(const std::string& path, std::string_view name, uint64_t& size, int& error) {
    return Locate(path, name, nullptr, size, error);
}

bool ReadElfSection(const std::string& path, std::string_view name, std::vector<std::byte>& contents,
                    int& error) {
    uint64_t size = 0;
    return Locate(path, name, &contents, size, error);
}

}  // namespace platform
