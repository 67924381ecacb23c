#pragma once
// A line-oriented command server: reads the client's lines one at a time and dispatches each to
// the first matching entry of its command table; an unmatched line gets a numeric "400" reply.

#include <functional>
#include <string>

#include "httpproxy/CommandHandlers.h"
#include "httpproxy/ReplyRFC.h"
#include "runtime/TCPServer.h"

class TIdCmdTCPServer;

// Sees every non-empty line before it is matched, and may replace it.
using TIdBeforeCommandHandlerEvent =
    std::function<void(TIdCmdTCPServer& ASender, std::string& AData, TIdContext& AContext)>;
// Fires after the matching and the command, also when they failed.
using TIdAfterCommandHandlerEvent = std::function<void(TIdCmdTCPServer& ASender, TIdContext& AContext)>;

class TIdCmdTCPServer : public TIdCustomTCPServer {
  public:
    TIdCmdTCPServer();

    // Reply settings.
    TIdReplyRFC Greeting;  // written on connect when it exists
    TIdReplyRFC ExceptionReply{"500", {"Unknown Internal Error"}};
    TIdReplyRFC HelpReply{"100", {"Help follows"}};  // with a code, a Help entry is added
    TIdReplyRFC ReplyUnknownCommand{"400", {}};

    // Filled by BuildCommandTable at the first activation, read only afterwards.
    TIdCommandHandlers CommandHandlers;

    // Assign while the server is stopped.
    TIdBeforeCommandHandlerEvent OnBeforeCommandHandler;
    TIdAfterCommandHandlerEvent OnAfterCommandHandler;

    // One pass of the command loop: read a line and dispatch it. Returns whether the client is
    // still connected; the runtime calls it again while it returns true.
    bool ServeCommandLine(TIdContext& context);
    // Answers a line that no entry took: the unknown-command reply with the line as its text.
    void AnswerUnknownCommand(TIdContext& context, const std::string& line);

  protected:
    // Fills the command table. This base adds the Help entry with its listing when HelpReply has
    // a code; subclasses add their entries first and then call it.
    virtual void BuildCommandTable();

    void DoBeforeActivate() override;
    void DoConnect(TIdContext& context) override;
    bool DoExecute(TIdContext& context) override { return ServeCommandLine(context); }

  private:
    bool commandTableBuilt_ = false;
};
