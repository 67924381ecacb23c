/*
 * Reads, queries and builds a version block. The block is a tree of nodes, each a 12-byte
 * little-endian header (total length, value length, type, a zero word), then a NUL-terminated key
 * padded to four bytes, the value, and child nodes that each start on a four-byte boundary.
 * ParseNode and ForEachChild walk this layout with bounds checks, WellFormed and VerQueryValue
 * build on them, and the Query functions decode particular values. TVersionBlockBuilder assembles
 * the tree through EncodeNode, ParseVersionDescription fills a builder from name=value text, and
 * VersionBlockCSource turns the bytes into a C array.
 */
#include "platform/VersionResource.h"

#include <cerrno>

#include "platform/ElfSection.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "runtime/Text.h"

namespace platform {

namespace {

constexpr size_t kNodeHeaderSize = 12;

size_t Align4(size_t value) {
    // Rounds up to a multiple of four: 13 gives 16, and 16 stays 16.
    return (value + 3) & ~size_t(3);
}

uint32_t Read32(std::span<const std::byte> bytes, size_t at) {
    // Little-endian: the bytes 01 02 03 04 read as 0x04030201; the caller must make sure at + 4
    // fits in bytes.
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint16_t Read16(std::span<const std::byte> bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint16_t>(bytes[at]) | static_cast<uint16_t>(bytes[at + 1])
                                                                        << 8);
}

void Append32(std::vector<std::byte>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>(value >> shift));
}

void Append16(std::vector<std::byte>& out, uint16_t value) {
    out.push_back(static_cast<std::byte>(value));
    out.push_back(static_cast<std::byte>(value >> 8));
}

void PadTo4(std::vector<std::byte>& out) {
    while (out.size() % 4 != 0) out.push_back(std::byte{0});
}

// One node, seen through its parts.
struct NodeView {
    std::string_view Key;
    uint16_t Type = 0;
    std::span<const std::byte> Value;
    // Children runs from the aligned end of the value to Length, and Length is the node's own
    // total size, not rounded up.
    std::span<const std::byte> Children;  // the children region
    size_t Length = 0;
};

// Parses the node at the start of `bytes`; false when it is malformed.
bool ParseNode(std::span<const std::byte> bytes, NodeView& node) {
    if (bytes.size() < kNodeHeaderSize) return false;
    const uint32_t length = Read32(bytes, 0);
    const uint32_t valueLength = Read32(bytes, 4);
    // The declared length must cover the header and fit in the bytes given, so every later subspan
    // stays inside the node.
    if (length < kNodeHeaderSize || length > bytes.size()) return false;
    const auto* keyStart = reinterpret_cast<const char*>(bytes.data()) + kNodeHeaderSize;
    const std::string_view rest(keyStart, length - kNodeHeaderSize);
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return false;
    // Example: the key "Translation" (11 characters plus NUL) ends at 12 + 12 = 24, already
    // aligned, so the value starts at 24.
    const size_t valueAt = Align4(kNodeHeaderSize + nul + 1);
    // valueLength is compared with the room left instead of being added to valueAt, so a huge
    // value length cannot wrap around.
    if (valueAt > length || valueLength > length - valueAt) return false;
    // Clamped to length because the padding after the value may reach past a node that ends
    // unaligned.
    const size_t childrenAt = std::min<size_t>(Align4(valueAt + valueLength), length);
    node.Key = rest.substr(0, nul);
    node.Type = Read16(bytes, 8);
    node.Value = bytes.subspan(valueAt, valueLength);
    node.Children = bytes.subspan(childrenAt, length - childrenAt);
    node.Length = length;
    return true;
}

// Calls `visit` for each child; false when the children region is malformed or `visit` says stop.
template <typename Visit>
bool ForEachChild(std::span<const std::byte> children, Visit visit) {
    size_t position = 0;
    while (position < children.size()) {
        NodeView child;
        // Each child is parsed against the rest of the region only, so a child claiming more than
        // is left fails.
        if (!ParseNode(children.subspan(position), child)) return false;
        // A visitor returning false ends the walk early, and the walk still counts as successful;
        // only malformed bytes give false.
        if (!visit(child)) return true;
        // When the aligned next position passes the region's end, the loop simply ends, so a
        // missing final padding is accepted.
        position = Align4(position + child.Length);
    }
    return true;
}

bool WellFormed(const NodeView& node, int depth) {
    if (depth > 16) return false;
    bool ok = true;
    const bool walked = ForEachChild(node.Children, [&](const NodeView& child) {
        // ok carries a child's failure out of the lambda, because ForEachChild reports an early
        // stop as success.
        ok = WellFormed(child, depth + 1);
        return ok;
    });
    return walked && ok;
}

std::vector<std::byte> EncodeNode(std::string_view key, uint16_t type, std::span<const std::byte> value,
                                  std::span<const std::byte> children) {
    // The header starts as 12 zero bytes and is filled in at the end, once the total size is
    // known.
    std::vector<std::byte> out(kNodeHeaderSize);
    for (char c : key) out.push_back(static_cast<std::byte>(c));
    out.push_back(std::byte{0});
    PadTo4(out);
    out.insert(out.end(), value.begin(), value.end());
    // Padding before the children is added only when there are any, so a leaf's Length ends right
    // after its value.
    if (!children.empty()) {
        PadTo4(out);
        out.insert(out.end(), children.begin(), children.end());
    }
    std::vector<std::byte> header;
    Append32(header, static_cast<uint32_t>(out.size()));
    Append32(header, static_cast<uint32_t>(value.size()));
    Append16(header, type);
    Append16(header, 0);
    std::copy(header.begin(), header.end(), out.begin());
    return out;
}

// Appends a child node to a children region, aligned.
void AppendChild(std::vector<std::byte>& children, const std::vector<std::byte>& node) {
    // Padding goes before each new child, so every child starts aligned while the last one may end
    // unaligned.
    PadTo4(children);
    children.insert(children.end(), node.begin(), node.end());
}

std::vector<std::byte> TextValue(const std::string& text) {
    std::vector<std::byte> value;
    for (char c : text) value.push_back(static_cast<std::byte>(c));
    // Text values carry their terminating NUL, which the value length counts; QueryString cuts at
    // it.
    value.push_back(std::byte{0});
    return value;
}

bool ParseHex16(std::string_view text, uint16_t& value) {
    // Takes one to four hex digits of either case; four digits cannot exceed 0xFFFF, so the cast
    // loses no bits.
    if (text.empty() || text.size() > 4) return false;
    uint32_t result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * 16 + static_cast<uint32_t>(digit);
    }
    value = static_cast<uint16_t>(result);
    return true;
}

bool ParseVersionNumbers(std::string_view text, uint16_t (&parts)[4]) {
    for (uint16_t& part : parts) part = 0;
    int index = 0;
    size_t start = 0;
    while (true) {
        // A fifth component fails, and fewer than four leave the rest at 0, so "1.2" reads as
        // 1.2.0.0.
        if (index == 4) return false;
        const size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        int number = 0;
        // Signs are refused here although TryParseInt accepts them, and the empty piece of "1..2"
        // or of a trailing dot fails.
        if (piece.empty() || piece.front() == '-' || piece.front() == '+' || !TryParseInt(piece, number) ||
            number > 65535) {
            return false;
        }
        parts[index++] = static_cast<uint16_t>(number);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

uint32_t GetFileVersionInfoSize(const std::string& path, int& error) {
    uint64_t size = 0;
    if (!ElfSectionSize(path, kVersionSectionName, size, error)) return 0;
    // An existing but empty section becomes an ENODATA failure, so the zero return never looks
    // like an empty success.
    if (size == 0) {
        error = ENODATA;
        return 0;
    }
    return static_cast<uint32_t>(size);
}

bool GetFileVersionInfo(const std::string& path, std::vector<std::byte>& data, int& error) {
    if (!ReadElfSection(path, kVersionSectionName, data, error)) return false;
    // A malformed block fails with EBADMSG while data still holds the bytes that were read.
    if (!IsWellFormedVersionBlock(data)) {
        error = EBADMSG;
        return false;
    }
    return true;
}

bool IsWellFormedVersionBlock(std::span<const std::byte> block) {
    NodeView root;
    return ParseNode(block, root) && WellFormed(root, 0);
}

bool VerQueryValue(std::span<const std::byte> block, std::string_view subBlock,
                   std::span<const std::byte>& value) {
    NodeView node;
    if (!ParseNode(block, node)) return false;
    size_t start = 0;
    // The <= lets the component after the last backslash be processed; start then passes the end
    // and the loop stops.
    while (start <= subBlock.size()) {
        size_t end = subBlock.find('\\', start);
        if (end == std::string_view::npos) end = subBlock.size();
        const std::string_view component = subBlock.substr(start, end - start);
        start = end + 1;
        // Empty components from leading, doubled or trailing backslashes are skipped, so "\" names
        // the root itself and a trailing backslash changes nothing.
        if (component.empty()) continue;
        bool found = false;
        const bool walked = ForEachChild(node.Children, [&](const NodeView& child) {
            // Keys are compared without regard to letter case, and the first matching child wins.
            if (!SameTextIgnoringCase(child.Key, component)) return true;
            node = child;
            found = true;
            return false;
        });
        // A missing component or a malformed children region ends the query without a value.
        if (!walked || !found) return false;
    }
    value = node.Value;
    return true;
}

std::optional<TFixedFileInfo> QueryFixedFileInfo(std::span<const std::byte> block) {
    std::span<const std::byte> value;
    // The root's value is the fixed part; it must be at least kFixedFileInfoSize bytes long and
    // begin with the signature before it is returned.
    if (!VerQueryValue(block, "\\", value) || value.size() < kFixedFileInfoSize) return std::nullopt;
    uint32_t words[13];
    for (size_t i = 0; i < 13; ++i) words[i] = Read32(value, i * 4);
    if (words[0] != kFixedFileInfoSignature) return std::nullopt;
    return TFixedFileInfo{words[0], words[1], words[2], words[3],  words[4],  words[5], words[6],
                          words[7], words[8], words[9], words[10], words[11], words[12]};
}

std::optional<std::vector<TTranslationEntry>> QueryTranslations(std::span<const std::byte> block) {
    std::span<const std::byte> value;
    if (!VerQueryValue(block, "\\VarFileInfo\\Translation\\", value) || value.size() < 4) return std::nullopt;
    std::vector<TTranslationEntry> entries;
    // Each entry takes four bytes, language then code page; a trailing fragment shorter than four
    // bytes is ignored.
    for (size_t at = 0; at + 4 <= value.size(); at += 4)
        entries.push_back({Read16(value, at), Read16(value, at + 2)});
    return entries;
}

std::optional<std::string> QueryString(std::span<const std::byte> block, std::string_view subBlock) {
    std::span<const std::byte> value;
    if (!VerQueryValue(block, subBlock, value)) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    return std::string(text.substr(0, text.find('\0')));
}

TVersionBlockBuilder& TVersionBlockBuilder::SetFileVersion(uint16_t major, uint16_t minor, uint16_t release,
                                                           uint16_t build) {
    fixed_.FileVersionMS = static_cast<uint32_t>(major) << 16 | minor;
    fixed_.FileVersionLS = static_cast<uint32_t>(release) << 16 | build;
    return *this;
}

TVersionBlockBuilder& TVersionBlockBuilder::SetProductVersion(uint16_t major, uint16_t minor,
                                                              uint16_t release, uint16_t build) {
    fixed_.ProductVersionMS = static_cast<uint32_t>(major) << 16 | minor;
    fixed_.ProductVersionLS = static_cast<uint32_t>(release) << 16 | build;
    return *this;
}

TVersionBlockBuilder& TVersionBlockBuilder::AddTranslation(uint16_t language, uint16_t codePage) {
    translations_.push_back({language, codePage});
    return *this;
}

TVersionBlockBuilder& TVersionBlockBuilder::AddString(const std::string& tableKey, const std::string& name,
                                                      const std::string& value) {
    // The strings of a table key seen before are appended to that table, so tables keep the order
    // of their first mention and a name may occur twice.
    for (StringTable& table : tables_) {
        if (table.Key == tableKey) {
            table.Strings.emplace_back(name, value);
            return *this;
        }
    }
    tables_.push_back({tableKey, {{name, value}}});
    return *this;
}

std::vector<std::byte> TVersionBlockBuilder::Build() const {
    std::vector<std::byte> rootChildren;
    // StringFileInfo and VarFileInfo are written only when they have content, StringFileInfo
    // first.
    if (!tables_.empty()) {
        std::vector<std::byte> tables;
        for (const StringTable& table : tables_) {
            std::vector<std::byte> strings;
            for (const auto& [name, text] : table.Strings)
                AppendChild(strings, EncodeNode(name, 1, TextValue(text), {}));
            AppendChild(tables, EncodeNode(table.Key, 1, {}, strings));
        }
        AppendChild(rootChildren, EncodeNode("StringFileInfo", 1, {}, tables));
    }
    if (!translations_.empty()) {
        std::vector<std::byte> pairs;
        for (const TTranslationEntry& entry : translations_) {
            Append16(pairs, entry.Language);
            Append16(pairs, entry.CodePage);
        }
        std::vector<std::byte> translation = EncodeNode("Translation", 0, pairs, {});
        AppendChild(rootChildren, EncodeNode("VarFileInfo", 1, {}, translation));
    }
    std::vector<std::byte> fixed;
    // The thirteen fixed words go out in this order as the root's value, each little-endian.
    for (uint32_t word :
         {fixed_.Signature, fixed_.StrucVersion, fixed_.FileVersionMS, fixed_.FileVersionLS,
          fixed_.ProductVersionMS, fixed_.ProductVersionLS, fixed_.FileFlagsMask, fixed_.FileFlags,
          fixed_.FileOS, fixed_.FileType, fixed_.FileSubtype, fixed_.FileDateMS, fixed_.FileDateLS}) {
        Append32(fixed, word);
    }
    return EncodeNode("VS_VERSION_INFO", 0, fixed, rootChildren);
}

TVersionBlockBuilder ParseVersionDescription(std::string_view description) {
    TVersionBlockBuilder builder;
    std::string table;
    int lineNumber = 0;
    // Line numbers count every line after the byte-order mark, blank and comment lines included,
    // so error messages point at the real line.
    for (const std::string& line : SplitLines(SkipUtf8Bom(description))) {
        ++lineNumber;
        if (Trim(line).empty() || Trim(line).front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) throw EVersionDescriptionError(lineNumber, "\"=\" expected");
        const std::string name = Trim(std::string_view(line).substr(0, equals));
        // String values keep their spaces untouched; only names, table keys, versions and
        // translations are trimmed.
        const std::string value = line.substr(equals + 1);
        if (name.empty()) throw EVersionDescriptionError(lineNumber, "name expected");
        // Once a StringTable line has appeared, every later name other than StringTable is a
        // string of the current table, so a FileVersion after it is stored as a string.
        if (name == "StringTable") {
            table = Trim(value);
            if (table.empty()) throw EVersionDescriptionError(lineNumber, "table key expected");
        } else if (!table.empty()) {
            builder.AddString(table, name, value);
        } else if (name == "FileVersion" || name == "ProductVersion") {
            uint16_t parts[4];
            if (!ParseVersionNumbers(Trim(value), parts)) {
                throw EVersionDescriptionError(lineNumber, "version numbers expected, as in 1.2.0.0");
            }
            if (name == "FileVersion")
                builder.SetFileVersion(parts[0], parts[1], parts[2], parts[3]);
            else
                builder.SetProductVersion(parts[0], parts[1], parts[2], parts[3]);
        } else if (name == "Translation") {
            const std::string pair = Trim(value);
            // The pair is split at the first space and further blanks before the code page are
            // trimmed; a tab alone does not separate the two numbers.
            const size_t blank = pair.find(' ');
            uint16_t language = 0, codePage = 0;
            if (blank == std::string::npos || !ParseHex16(pair.substr(0, blank), language) ||
                !ParseHex16(Trim(pair.substr(blank + 1)), codePage)) {
                throw EVersionDescriptionError(lineNumber,
                                               "two hexadecimal numbers expected, as in 0409 04E4");
            }
            builder.AddTranslation(language, codePage);
        } else {
            throw EVersionDescriptionError(lineNumber,
                                           "unknown setting \"" + name + "\" before the first StringTable");
        }
    }
    return builder;
}

std::string VersionBlockCSource(std::span<const std::byte> block) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string source =
        "/* Generated at build time: the program's version block. */\n"
        "__attribute__((section(\".versioninfo\"), used, retain, aligned(4)))\n"
        "static const unsigned char proxy_version_block[] = {";
    for (size_t i = 0; i < block.size(); ++i) {
        // Sixteen bytes go on each line, each written as 0xNN with a comma, which C also allows
        // after the last element.
        if (i % 16 == 0) source += "\n   ";
        const auto byte = static_cast<unsigned>(block[i]);
        source += " 0x";
        source += kHex[byte >> 4];
        source += kHex[byte & 0x0F];
        source += ",";
    }
    source += "\n};\n";
    return source;
}

}  // namespace platform
