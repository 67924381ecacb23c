/*
 * Answers name and value lookups over the raw lines in lines_. Separator trims the writing
 * separator down to its reading form. GetName cuts a line at that form, IndexOfName scans the
 * lines in order for the first name that matches without regard to case, and GetValue starts at
 * that line and appends any folded continuation lines.
 */
#include "httpproxy/HeaderList.h"

#include "httpproxy/TextUtil.h"
#include "runtime/Text.h"

std::string_view TIdHeaderList::Separator() const {
    // Trailing blanks of the separator are for writing only.
    std::string_view separator = NameValueSeparator;
    while (!separator.empty() && separator.back() == ' ') separator.remove_suffix(1);
    return separator;
}

std::string TIdHeaderList::GetName(size_t index) const {
    const std::string& line = lines_.at(index);
    const std::string_view separator = Separator();
    if (separator.empty()) return {};
    // With the default ": ", reading looks for ":", so "Host:x" has the name "Host" even without
    // the blank.
    const size_t at = line.find(separator);
    return at == std::string::npos ? std::string() : line.substr(0, at);
}

int TIdHeaderList::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        // A line without a separator has the empty name and never matches, not even "".
        const std::string_view separator = Separator();
        if (separator.empty() || lines_[i].find(separator) == std::string::npos) continue;
        if (SameTextIgnoringCase(GetName(i), name)) return static_cast<int>(i);
    }
    return -1;
}

std::string TIdHeaderList::GetValue(std::string_view name) const {
    const int found = IndexOfName(name);
    if (found < 0) return {};
    size_t index = static_cast<size_t>(found);
    const std::string& line = lines_[index];
    // IndexOfName answers only lines that hold the separator, so find here does not return npos.
    std::string value(TrimLeft(std::string_view(line).substr(line.find(Separator()) + Separator().size())));
    if (UnfoldLines) {
        while (index + 1 < lines_.size() && !lines_[index + 1].empty() &&
               (lines_[index + 1].front() == ' ' || lines_[index + 1].front() == '\t')) {
            ++index;
            // Each step trims both parts and joins them with one space, so "X: a " followed by
            // "\tb" gives "a b".
            value = std::string(Trim(value)) + ' ' + std::string(Trim(lines_[index]));
        }
    }
    return std::string(Trim(value));
}
