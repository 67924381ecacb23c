#pragma once
// The project's text rules in one place: ASCII letters compared without regard to case (text from
// the wire holds only ASCII and U+FFFD, and every name the program compares is ASCII), and trimming
// that removes blanks and control characters, that is every byte up to 0x20.

#include <string_view>

bool SameTextIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix);
// Orders without regard to ASCII case (for sorting names).
bool LessIgnoringCase(std::string_view a, std::string_view b);

std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);
std::string_view Trim(std::string_view text);
