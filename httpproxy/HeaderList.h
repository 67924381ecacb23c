#pragma once
// A captured header block, kept as the raw lines in the order received, with the lookup of a
// header's value that HTTP line folding needs.

#include <string>
#include <string_view>
#include <vector>

class TIdHeaderList {
  public:
    // Separates name and value; only its ":" counts when reading.
    std::string NameValueSeparator = ": ";
    // Continuation lines (beginning with a space or a tab) belong to the value of the line above.
    bool UnfoldLines = true;

    void Clear() { lines_.clear(); }
    void Add(std::string line) { lines_.push_back(std::move(line)); }
    size_t Count() const { return lines_.size(); }
    const std::string& operator[](size_t index) const { return lines_.at(index); }
    // Every line in order, for writing the block on, and as the target of a capture.
    const std::vector<std::string>& Lines() const { return lines_; }
    std::vector<std::string>& Lines() { return lines_; }

    // The text before the line's first ":", unchanged; "" when the line has none.
    std::string GetName(size_t index) const;
    // The first line whose name equals `name` without regard to case, or -1.
    int IndexOfName(std::string_view name) const;
    // The value of the first matching header with its continuation lines joined, trimmed;
    // "" when there is none.
    std::string GetValue(std::string_view name) const;
    std::string Values(std::string_view name) const { return GetValue(name); }

  private:
    std::string_view Separator() const;

    std::vector<std::string> lines_;
};
