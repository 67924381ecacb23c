/*
 * Case-insensitive comparisons and trimming over byte strings. The private Lower folds only A to
 * Z, so every other byte compares exactly, and IsBlankOrControl treats every byte up to 0x20 as
 * trimmable. The prefix and suffix tests check lengths first, then pass a same-length slice to
 * SameTextIgnoringCase.
 */
#include "runtime/Text.h"

#include <algorithm>

namespace {
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}
}  // namespace

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
    // std::equal reads a.size() bytes of b, so the size test must come first.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           SameTextIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

bool LessIgnoringCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Folding happens before comparing, so '_' (0x5F) sorts before 'A', which is compared as
        // 'a' (0x61).
        return static_cast<unsigned char>(Lower(x)) < static_cast<unsigned char>(Lower(y));
    });
}

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view Trim(std::string_view text) {
    return TrimRight(TrimLeft(text));
}
