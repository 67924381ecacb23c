/*
 * Holds a reply code and its text lines, and lays them out as reply lines; SetCode admits only an
 * empty code or a three-digit number, on construction and on every later set.
 */
#include "httpproxy/ReplyRFC.h"

#include "httpproxy/HTTPProxyExceptions.h"
#include "httpproxy/TextUtil.h"

TIdReplyRFC::TIdReplyRFC(std::string code, std::vector<std::string> text) : Text(std::move(text)) {
    SetCode(std::move(code));
}

void TIdReplyRFC::SetCode(std::string code) {
    if (!code.empty()) {
        // The digit check rejects a sign that ParseInt64 would accept; "0100" passes as 100 and is
        // stored as written.
        const bool digitsOnly = code.find_first_not_of("0123456789") == std::string::npos;
        const auto value = httpproxy::ParseInt64(code);
        if (!digitsOnly || !value || *value < 100 || *value > 999) throw EIdInvalidReplyCode();
    }
    code_ = std::move(code);
}

int TIdReplyRFC::NumericCode() const {
    // code_ has passed SetCode, so whenever it is not empty it parses.
    return code_.empty() ? 0 : static_cast<int>(*httpproxy::ParseInt64(code_));
}

void TIdReplyRFC::Clear() {
    code_.clear();
    Text.clear();
}

std::vector<std::string> TIdReplyRFC::FormattedReply() const {
    const int code = NumericCode();
    if (code < 1) return Text;
    const std::string number = std::to_string(code);
    if (Text.empty()) return {number};
    std::vector<std::string> lines;
    lines.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        // Code 250 with Text {"a","b"} gives "250-a" and then "250 b".
        lines.push_back(number + (i + 1 < Text.size() ? "-" : " ") + Text[i]);
    }
    return lines;
}
