#pragma once
// The command table of a line-oriented command server: entries matched against each received line
// in order, each running its action and writing its numeric reply and response lines.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpproxy/ReplyRFC.h"
#include "runtime/TCPServer.h"

class TIdCommandHandler;
class TIdCommandHandlers;

// One dispatched line; lives for the handling of that line only.
class TIdCommand {
  public:
    TIdCommand(TIdCommandHandler& handler, TIdContext& context) : CommandHandler(handler), Context(context) {}

    TIdCommandHandler& CommandHandler;
    TIdContext& Context;
    std::string RawLine;
    std::string UnparsedParams;
    std::vector<std::string> Params;
    TIdReplyRFC Reply;
    std::vector<std::string> Response;
    bool PerformReply = true;
    bool SendEmptyResponse = false;
    bool Disconnect = false;

    // Params[0]; EIdListIndexOutOfBounds when the line carried no parameter.
    const std::string& FirstParam() const;
    // Writes the reply and turns PerformReply off, so that it is written once.
    void SendReply();
};

using TIdCommandEvent = std::function<void(TIdCommand& ASender)>;

class TIdCommandHandler {
  public:
    explicit TIdCommandHandler(TIdCommandHandlers& owner);

    std::string Command;
    char CmdDelimiter = ' ';  // '\0': the command word may be followed by anything
    char ParamDelimiter = ' ';
    bool ParseParams;
    bool Disconnect = false;
    bool Enabled = true;
    TIdReplyRFC NormalReply{"200", {}};
    TIdReplyRFC ExceptionReply;
    std::vector<std::string> Response;
    std::vector<std::string> Description;
    bool HelpVisible = true;
    std::string HelpSuperScript;
    TIdCommandEvent OnCommand;

    // Runs the command when `line` is this entry's command word (case ignored), alone or followed
    // by CmdDelimiter; returns whether it matched.
    bool Check(const std::string& line, TIdContext& context);
    void DoCommand(const std::string& line, TIdContext& context, const std::string& unparsed);
    void DoParseParams(const std::string& unparsed, std::vector<std::string>& params) const;

  private:
    TIdCommandHandlers& owner_;
};

class TIdCommandHandlers {
  public:
    using BeforeEvent =
        std::function<void(TIdCommandHandlers& ASender, std::string& AData, TIdContext& AContext)>;
    using AfterEvent = std::function<void(TIdCommandHandlers& ASender, TIdContext& AContext)>;

    // `exceptionReply` is the server's reply for a failed command whose entry has none of its own.
    explicit TIdCommandHandlers(const TIdReplyRFC& exceptionReply) : exceptionReply_(exceptionReply) {}
    TIdCommandHandlers(const TIdCommandHandlers&) = delete;
    TIdCommandHandlers& operator=(const TIdCommandHandlers&) = delete;

    bool ParseParamsDefault = true;
    bool PerformReplies = true;
    BeforeEvent OnBeforeCommandHandler;
    AfterEvent OnAfterCommandHandler;

    TIdCommandHandler& Add();
    size_t Count() const { return items_.size(); }
    TIdCommandHandler& operator[](size_t index) { return *items_.at(index); }
    const TIdCommandHandler& operator[](size_t index) const { return *items_.at(index); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    // The before-event (which may replace the line), the first enabled entry that takes the line,
    // and the after-event, which fires also when the others raised. True when an entry took it.
    bool HandleCommand(TIdContext& context, std::string& line);

    const TIdReplyRFC& ExceptionReply() const { return exceptionReply_; }

  private:
    const TIdReplyRFC& exceptionReply_;
    std::vector<std::unique_ptr<TIdCommandHandler>> items_;
};
