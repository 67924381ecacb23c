/*
 * Runs the command loop of a line-oriented server on the generic TCP server. At the first
 * activation the command table is completed once with a Help entry; on connect the greeting is
 * written. Each pass reads one line and hands it to the table, answering lines no entry took with
 * the unknown-command reply. The table's before and after events are passed on to the server's own
 * events, with the server as sender.
 */
#include "httpproxy/CmdTCPServer.h"

#include <algorithm>

#include "httpproxy/TextUtil.h"
#include "runtime/Text.h"

// The table keeps a reference to ExceptionReply, which is declared before CommandHandlers and so
// is already built here.
TIdCmdTCPServer::TIdCmdTCPServer() : CommandHandlers(ExceptionReply) {
    CommandHandlers.OnBeforeCommandHandler = [this](TIdCommandHandlers&, std::string& line,
                                                    TIdContext& context) {
        if (OnBeforeCommandHandler) OnBeforeCommandHandler(*this, line, context);
    };
    CommandHandlers.OnAfterCommandHandler = [this](TIdCommandHandlers&, TIdContext& context) {
        if (OnAfterCommandHandler) OnAfterCommandHandler(*this, context);
    };
}

void TIdCmdTCPServer::BuildCommandTable() {
    if (HelpReply.Code().empty()) return;
    TIdCommandHandler& help = CommandHandlers.Add();
    help.Command = "Help";
    help.Description = {"Displays commands that the servers supports."};
    help.NormalReply = HelpReply;

    // Help is added before the listing is gathered, so it lists itself while its HelpVisible stays
    // true.
    std::vector<const TIdCommandHandler*> listed;
    for (const auto& handler : CommandHandlers) {
        if (handler->HelpVisible) listed.push_back(handler.get());
    }
    // A stable sort keeps entries whose names are equal, case ignored, in table order.
    std::stable_sort(
        listed.begin(), listed.end(), [](const TIdCommandHandler* a, const TIdCommandHandler* b) {
            return LessIgnoringCase(a->Command + a->HelpSuperScript, b->Command + b->HelpSuperScript);
        });
    for (const TIdCommandHandler* handler : listed) {
        help.Response.push_back(handler->Command + handler->HelpSuperScript);
        for (const std::string& line : handler->Description) help.Response.push_back("  " + line);
        help.Response.emplace_back();
    }
}

void TIdCmdTCPServer::DoBeforeActivate() {
    TIdCustomTCPServer::DoBeforeActivate();
    // Only once, so a restart adds no second Help entry.
    if (!commandTableBuilt_) {
        BuildCommandTable();
        commandTableBuilt_ = true;
    }
}

void TIdCmdTCPServer::DoConnect(TIdContext& context) {
    TIdCustomTCPServer::DoConnect(context);
    if (Greeting.ReplyExists() && context.Connection().Connected()) {
        context.Connection().Write(Greeting.FormattedReply());
    }
}

bool TIdCmdTCPServer::ServeCommandLine(TIdContext& context) {
    if (CommandHandlers.Count() == 0) return TIdCustomTCPServer::DoExecute(context);
    TIdTCPConnection& connection = context.Connection();
    if (connection.Connected()) {
        std::string line = connection.ReadLn();
        // Empty lines get no reply and never reach the before-event.
        if (!line.empty() && !CommandHandlers.HandleCommand(context, line)) {
            AnswerUnknownCommand(context, line);
        }
    }
    return connection.Connected();
}

void TIdCmdTCPServer::AnswerUnknownCommand(TIdContext& context, const std::string& line) {
    if (!CommandHandlers.PerformReplies) return;
    TIdReplyRFC reply = ReplyUnknownCommand;
    reply.Text = {line};
    context.Connection().Write(reply.FormattedReply());
}
