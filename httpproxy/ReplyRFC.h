#pragma once
// A numeric reply in the style of line-based internet protocols: a three-digit code and text lines.

#include <string>
#include <vector>

class TIdReplyRFC {
  public:
    TIdReplyRFC() = default;
    // Raises EIdInvalidReplyCode for a code that is not empty or 100..999.
    TIdReplyRFC(std::string code, std::vector<std::string> text);

    const std::string& Code() const { return code_; }
    void SetCode(std::string code);
    // The code as a number; 0 when there is none.
    int NumericCode() const;
    std::vector<std::string> Text;

    void Clear();
    // A reply exists when it has a code or some text.
    bool ReplyExists() const { return NumericCode() >= 1 || !Text.empty(); }
    // Without a code: the text lines as they are. With a code and no text: the code alone.
    // Otherwise "N-text" for every line but the last and "N text" for the last.
    std::vector<std::string> FormattedReply() const;

  private:
    std::string code_;
};
