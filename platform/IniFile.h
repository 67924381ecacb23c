#pragma once
// An INI document held in memory, and the same bound to a file.
//
// Text form: UTF-8 with a byte-order mark, lines ending with CR LF (the last one too). Each section
// is a line "[" name "]", one line name "=" value per key in the order the keys were first
// written, then an empty line. Section and key names are matched without regard to (ASCII) case;
// values are kept and compared exactly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class TIniDocument {
  public:
    // Parses the text form. A leading byte-order mark is skipped; lines may end with CR LF, LF or
    // CR. Blank lines and lines starting with ";" are ignored, as are key lines before the first
    // section and lines without "=". Names are trimmed; a value is everything after the first
    // "=". A repeated section continues the first one; a repeated key keeps its first value.
    // Raises EIniInvalidText (with `origin` in the message) when the text is not valid UTF-8.
    static TIniDocument Parse(std::string_view text, const std::string& origin = {});

    // The text form described above (an empty document gives the byte-order mark alone).
    std::string Serialize() const;

    std::optional<std::string> Read(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // Sets the value; a new section or key goes to the end. Raises EIniInvalidEntry for names or
    // values the format cannot hold.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool SectionExists(std::string_view section) const;
    // Adds an empty section unless one of that name exists.
    void AddSection(std::string_view section);
    void Clear() { sections_.clear(); }

  private:
    struct Entry {
        std::string Key;
        std::string Value;
    };
    struct Section {
        std::string Name;
        std::vector<Entry> Entries;
    };

    Section* FindSection(std::string_view name);
    const Section* FindSection(std::string_view name) const;

    std::vector<Section> sections_;
};

// An INI document bound to a file path. Loading is explicit; `UpdateFile` rewrites the whole
// file at once, crash-safe.
class TMemIniFile {
  public:
    // Binds to `path` without reading anything.
    explicit TMemIniFile(std::string path) : path_(std::move(path)) {}

    // Reads the file when it exists (a missing file gives an empty document). Raises EOSError when
    // the file exists but cannot be read, EIniInvalidText when it is not valid UTF-8; the document
    // is left empty then.
    void Load();

    // Writes the whole document to the file. Raises EFCreateError.
    void UpdateFile() const;

    const std::string& FileName() const { return path_; }
    TIniDocument& Document() { return document_; }
    const TIniDocument& Document() const { return document_; }

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const {
        return document_.ReadString(section, key, defaultValue);
    }
    void WriteString(std::string_view section, std::string_view key, std::string_view value) {
        document_.WriteString(section, key, value);
    }

  private:
    std::string path_;
    TIniDocument document_;
};

}  // namespace platform
