/*
 * Keeps INI text in memory as ordered sections of ordered key/value entries (TIniDocument), and
 * moves that whole text to and from a file (TMemIniFile). Parse walks the lines once and builds
 * sections in the order they first appear. The write path checks each name and value against what
 * the text form can hold before it changes the document, so Serialize can emit them without
 * escaping. Lookups are linear scans with ASCII case-insensitive name matching.
 */
#include "platform/IniFile.h"

#include <cerrno>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "runtime/Text.h"

namespace platform {

namespace {

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Refuses empty names, names with blanks around them, and names holding a line break or "]". Parse
// trims section names, so a padded name would not read back as written.
void CheckSectionName(std::string_view name) {
    if (Trim(name) != name || name.empty() || HasLineBreak(name) ||
        name.find(']') != std::string_view::npos) {
        throw EIniInvalidEntry(std::string(name));
    }
}

// Besides blanks and line breaks, this refuses "=", which would move the split point Parse uses. A
// leading ";" or "[" is refused because Parse could take the line for a comment or a section
// header.
void CheckKeyName(std::string_view name) {
    if (Trim(name) != name || name.empty() || HasLineBreak(name) ||
        name.find('=') != std::string_view::npos || name.front() == ';' || name.front() == '[') {
        throw EIniInvalidEntry(std::string(name));
    }
}

}  // namespace

TIniDocument TIniDocument::Parse(std::string_view text, const std::string& origin) {
    // The byte-order mark is removed before the UTF-8 test, so text produced by Serialize passes
    // it.
    text = SkipUtf8Bom(text);
    if (!IsValidUtf8(text)) throw EIniInvalidText(origin);

    TIniDocument document;
    Section* current = nullptr;
    for (const std::string& rawLine : SplitLines(text)) {
        const std::string line = Trim(rawLine);
        // Comments are detected on the trimmed line, so "  ; note" is skipped as well.
        if (line.empty() || line.front() == ';') continue;
        // "[ Main ]" opens section "Main". A name that already exists (matched case-insensitively)
        // reopens that section, and later keys join it.
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
            current = document.FindSection(name);
            if (current == nullptr) current = &document.sections_.emplace_back(Section{name, {}});
            continue;
        }
        // Key lines before any header have no section to go into and are dropped.
        if (current == nullptr) continue;
        // The value keeps every byte after "=", blanks included; only the line break is gone.
        const size_t rawEquals = rawLine.find('=');
        if (rawEquals == std::string::npos) continue;
        const std::string key = Trim(std::string_view(rawLine).substr(0, rawEquals));
        if (key.empty()) continue;
        bool known = false;
        // A repeated key is ignored, so the first value wins, matching Read, which returns the
        // first match.
        for (const Entry& entry : current->Entries) known = known || SameTextIgnoringCase(entry.Key, key);
        if (!known) current->Entries.push_back({key, rawLine.substr(rawEquals + 1)});
    }
    return document;
}

std::string TIniDocument::Serialize() const {
    // UTF-8 byte-order mark, which Parse skips again.
    std::string text = "\xEF\xBB\xBF";
    for (const Section& section : sections_) {
        text += "[" + section.Name + "]\r\n";
        for (const Entry& entry : section.Entries) text += entry.Key + "=" + entry.Value + "\r\n";
        text += "\r\n";
    }
    return text;
}

TIniDocument::Section* TIniDocument::FindSection(std::string_view name) {
    for (Section& section : sections_) {
        if (SameTextIgnoringCase(section.Name, name)) return &section;
    }
    return nullptr;
}

const TIniDocument::Section* TIniDocument::FindSection(std::string_view name) const {
    return const_cast<TIniDocument*>(this)->FindSection(name);
}

std::optional<std::string> TIniDocument::Read(std::string_view section, std::string_view key) const {
    const Section* found = FindSection(section);
    if (found == nullptr) return std::nullopt;
    for (const Entry& entry : found->Entries) {
        if (SameTextIgnoringCase(entry.Key, key)) return entry.Value;
    }
    return std::nullopt;
}

std::string TIniDocument::ReadString(std::string_view section, std::string_view key,
                                     std::string_view defaultValue) const {
    std::optional<std::string> value = Read(section, key);
    return value ? *value : std::string(defaultValue);
}

void TIniDocument::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // All checks run before AddSection, so invalid input throws and leaves the document unchanged.
    // After AddSection, FindSection cannot return null.
    CheckSectionName(section);
    CheckKeyName(key);
    if (HasLineBreak(value)) throw EIniInvalidEntry(std::string(value));
    AddSection(section);
    Section* target = FindSection(section);
    for (Entry& entry : target->Entries) {
        if (SameTextIgnoringCase(entry.Key, key)) {
            entry.Value = value;
            return;
        }
    }
    target->Entries.push_back({std::string(key), std::string(value)});
}

bool TIniDocument::SectionExists(std::string_view section) const {
    return FindSection(section) != nullptr;
}

void TIniDocument::AddSection(std::string_view section) {
    CheckSectionName(section);
    if (FindSection(section) == nullptr) sections_.push_back({std::string(section), {}});
}

void TMemIniFile::Load() {
    // Clearing first means a failed read or a parse error leaves an empty document, not the
    // previous content; Parse throws before the assignment.
    document_.Clear();
    std::optional<std::string> content = ReadWholeFile(path_);
    if (!content) {
        // ReadWholeFile reports the cause in errno.
        if (errno == ENOENT) return;  // no file yet: an empty document
        throw EOSError(errno);
    }
    document_ = TIniDocument::Parse(*content, path_);
}

void TMemIniFile::UpdateFile() const {
    WriteFileAtomically(path_, document_.Serialize());
}

}  // namespace platform
