/*
 * Matches a received line against the command table and runs the matching entry. HandleCommand
 * tries enabled entries in order and stops at the first whose Check accepts the line. DoCommand
 * builds a per-line TIdCommand, runs OnCommand, writes the reply and response lines and
 * disconnects when asked. A failing action is answered with an exception reply carrying the error
 * text.
 */
#include "httpproxy/CommandHandlers.h"

#include "httpproxy/HTTPProxyExceptions.h"
#include "httpproxy/TextUtil.h"
#include "runtime/Text.h"

namespace {

// Splits at each '\n' and drops one trailing '\r' per line: "a\r\n" gives "a" and a last empty
// line, and an empty message gives one empty line.
std::vector<std::string> MessageLines(const std::string& message) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = message.find('\n', start);
        std::string line = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

const std::string& TIdCommand::FirstParam() const {
    if (Params.empty()) throw EIdListIndexOutOfBounds();
    return Params.front();
}

void TIdCommand::SendReply() {
    PerformReply = false;
    const auto lines = Reply.FormattedReply();
    if (!lines.empty()) Context.Connection().Write(lines);
}

TIdCommandHandler::TIdCommandHandler(TIdCommandHandlers& owner)
    : ParseParams(owner.ParseParamsDefault), owner_(owner) {}

bool TIdCommandHandler::Check(const std::string& line, TIdContext& context) {
    std::string unparsed;
    // With Command "GET" and the ' ' delimiter, "get /x" matches with unparsed "/x" but "GETX"
    // does not; with '\0', "GETX" matches with unparsed "X".
    if (SameTextIgnoringCase(line, Command)) {
        // The command word alone: no parameters.
    } else if (CmdDelimiter != '\0') {
        if (!StartsWithIgnoringCase(line, Command) || line.size() <= Command.size() ||
            line[Command.size()] != CmdDelimiter) {
            return false;
        }
        unparsed = line.substr(Command.size() + 1);
    } else {
        if (!StartsWithIgnoringCase(line, Command)) return false;
        unparsed = line.substr(Command.size());
    }
    DoCommand(line, context, unparsed);
    return true;
}

void TIdCommandHandler::DoParseParams(const std::string& unparsed, std::vector<std::string>& params) const {
    params.clear();
    // With the space delimiter the pieces are kept as they are; with any other they are trimmed.
    const bool trim = ParamDelimiter != ' ';
    const std::string_view text = trim ? Trim(unparsed) : std::string_view(unparsed);
    size_t start = 0;
    // Empty pieces are dropped: with ',' the text " a, ,b " gives "a" and "b", and with ' ' the
    // text "a  b" also gives "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find(ParamDelimiter, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (trim) piece = Trim(piece);
        if (!piece.empty()) params.emplace_back(piece);
        start = end + 1;
    }
}

void TIdCommandHandler::DoCommand(const std::string& line, TIdContext& context, const std::string& unparsed) {
    TIdCommand command(*this, context);
    command.Disconnect = Disconnect;
    command.RawLine = line;
    command.UnparsedParams = unparsed;
    if (ParseParams) DoParseParams(unparsed, command.Params);
    command.PerformReply = owner_.PerformReplies;

    TIdTCPConnection& connection = context.Connection();
    try {
        try {
            // The action starts from NormalReply, and gets NormalReply back if it leaves the code
            // empty.
            if (command.Reply.Code().empty() && !NormalReply.Code().empty()) command.Reply = NormalReply;
            if (OnCommand) OnCommand(command);
            if (command.Reply.Code().empty()) command.Reply = NormalReply;
        } catch (const std::exception& failure) {
            command.Reply.Clear();
            // An action that took the reply over answers nothing, not even its failure.
            if (!command.PerformReply) throw;
            const TIdReplyRFC& chosen =
                ExceptionReply.Code().empty() ? owner_.ExceptionReply() : ExceptionReply;
            if (chosen.Code().empty()) throw;
            command.Reply = chosen;
            command.Reply.Text = MessageLines(failure.what());
            command.SendReply();
        }
        if (command.PerformReply) command.SendReply();
        // The command's own lines take precedence over the entry's; SendEmptyResponse writes the
        // empty list instead of the entry's lines.
        if (!command.Response.empty() || command.SendEmptyResponse) {
            connection.WriteRFCStrings(command.Response);
        } else if (!Response.empty()) {
            connection.WriteRFCStrings(Response);
        }
    } catch (...) {
        if (command.Disconnect) connection.Disconnect();
        throw;
    }
    if (command.Disconnect) connection.Disconnect();
}

TIdCommandHandler& TIdCommandHandlers::Add() {
    // Held through unique_ptr, so the returned reference stays valid as entries are added.
    items_.push_back(std::make_unique<TIdCommandHandler>(*this));
    return *items_.back();
}

bool TIdCommandHandlers::HandleCommand(TIdContext& context, std::string& line) {
    bool handled = false;
    try {
        if (OnBeforeCommandHandler) OnBeforeCommandHandler(*this, line, context);
        for (const auto& handler : items_) {
            if (handler->Enabled && handler->Check(line, context)) {
                handled = true;
                break;
            }
        }
    } catch (...) {
        if (OnAfterCommandHandler) OnAfterCommandHandler(*this, context);
        throw;
    }
    if (OnAfterCommandHandler) OnAfterCommandHandler(*this, context);
    return handled;
}
