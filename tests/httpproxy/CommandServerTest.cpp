// Request intake and command dispatch, end to end on loopback: what a client that sends lines
// other than proxy requests gets back, byte for byte.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Support.h"
#include "httpproxy/CmdTCPServer.h"
#include "httpproxy/HTTPProxyExceptions.h"

using proxytest::Peer;
using proxytest::Proxy;

namespace {

const std::string kHelpListing =
    "100 Help follows\r\n"
    "CONNECT\r\n\r\n"
    "GET\r\n\r\n"
    "HEAD\r\n\r\n"
    "Help\r\n  Displays commands that the servers supports.\r\n\r\n"
    "POST\r\n\r\n"
    ".\r\n";

// Sends `input`, ends the sending side and returns everything the server wrote before closing.
std::string Converse(uint16_t port, const std::string& input) {
    Peer client = Peer::Connect(port);
    client.Send(input);
    client.ShutdownSend();
    return client.ReadToEnd();
}

TEST(HttpCommandServer, AnswersLinesThatAreNoProxyRequest) {
    Proxy proxy;
    const std::string x16384(16384, 'X');
    const std::string x16383(16383, 'X');
    struct Case {
        const char* comment;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"unknown method", "OPTIONS * HTTP/1.1\r\n", "400 OPTIONS * HTTP/1.1\r\n"},
        {"each header line after it is a line of its own; the blank line is ignored",
         "OPTIONS * HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n",
         "400 OPTIONS * HTTP/1.1\r\n400 Host: h\r\n400 Accept: */*\r\n"},
        {"empty lines get nothing", "\r\n\n\r\n", ""},
        {"bare LF ends a line", "A\nB\r\n", "400 A\r\n400 B\r\n"},
        {"a CR not before the LF stays", "A\rB\r\n", "400 A\rB\r\n"},
        {"only one CR is dropped", "A\r\r\n", "400 A\r\r\n"},
        {"a high byte reads as one character and is written back as ?", "Z\xE9\xFF.\r\n", "400 Z??.\r\n"},
        {"command word needs a blank after it", "GETX /\r\n", "400 GETX /\r\n"},
        {"a tab is no delimiter", "GET\t/\r\n", "400 GET\t/\r\n"},
        {"leading blank", " GET http://h/ HTTP/1.1\r\n", "400  GET http://h/ HTTP/1.1\r\n"},
        {"Help", "Help\r\n", kHelpListing},
        {"HELP, help, Help with a parameter; the connection stays open", "HELP\r\nhelp\r\nHelp me\r\nX\r\n",
         kHelpListing + kHelpListing + kHelpListing + "400 X\r\n"},
        {"16384 bytes and a bare LF are accepted", x16384 + "\n", "400 " + x16384 + "\r\n"},
        {"16383 bytes and CR LF are accepted", x16383 + "\r\n", "400 " + x16383 + "\r\n"},
        {"16384 bytes and CR LF are one too many", x16384 + "\r\n", ""},
        {"a too long line ends the service even after good ones", "A\r\n" + x16384 + "X\n", "400 A\r\n"},
        {"more than 16384 bytes without LF", x16384 + "XY", ""},
        {"a line cut short by the close gets no answer", "A\r\nunfinished", "400 A\r\n"},
        {"GET without its parameter: closed, nothing written", "GET\r\nX\r\n", ""},
        {"CONNECT without its parameter", "CONNECT\r\nX\r\n", ""},
        {"POST with only blanks after it", "POST   \r\nX\r\n", ""},
        {"a path without scheme: closed before any header is read", "GET / HTTP/1.1\r\n", ""},
        {"a scheme other than http or https", "GET ftp://127.0.0.1/ HTTP/1.1\r\n", ""},
        {"empty host", "GET http:///x HTTP/1.1\r\n\r\n", ""},
        {"port 0", "GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(Converse(proxy.Port(), c.input), c.output);
    }
}

TEST(HttpCommandServer, ConnectionStaysOpenAfterUnknownLines) {
    Proxy proxy;
    Peer client = proxy.Connect();
    // Nothing is sent on connect: the first bytes are the answer to the first line.
    client.Send("OPTIONS * HTTP/1.1\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n"), "400 OPTIONS * HTTP/1.1\r\n");
    client.Send("help\r\n");
    EXPECT_EQ(client.ReadExactly(kHelpListing.size()), kHelpListing);
    client.Send("Host: h\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n"), "400 Host: h\r\n");
}

TEST(HttpCommandServer, LinesReachTheHooksAndMayBeReplaced) {
    std::mutex mutex;
    std::vector<std::string> seen;
    int after = 0;
    Proxy proxy(tmStreaming, [&](TIdHTTPProxyServer& server) {
        server.OnBeforeCommandHandler = [&](TIdCmdTCPServer& sender, std::string& line, TIdContext&) {
            EXPECT_EQ(&sender, &server);
            std::lock_guard lock(mutex);
            seen.push_back(line);
            if (line == "please help") line = "HELP";
            if (line == "boom") throw EIdException("hook failed");
        };
        server.OnAfterCommandHandler = [&](TIdCmdTCPServer&, TIdContext&) {
            std::lock_guard lock(mutex);
            ++after;
        };
    });
    // The replaced line is what is matched and what an unmatched answer repeats.
    EXPECT_EQ(Converse(proxy.Port(), "please help\r\n\r\nZ\xC3\xA9\r\n"), kHelpListing + "400 Z??\r\n");
    // A failing hook: the line is not dispatched, nothing is written, the connection ends.
    EXPECT_EQ(Converse(proxy.Port(), "boom\r\nX\r\n"), "");
    // A failing command still fires the after-event.
    EXPECT_EQ(Converse(proxy.Port(), "GET\r\n"), "");
    // The client sees the close before the after-event has run; stopping waits for every
    // connection thread.
    proxy.server.SetActive(false);

    std::lock_guard lock(mutex);
    // Empty lines are not shown; a byte above 0x7F is shown as U+FFFD.
    const std::vector<std::string> expected{"please help", "Z\xEF\xBF\xBD\xEF\xBF\xBD", "boom", "GET"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(after, 4);
}

// A command server of the test's own, to reach the parts of the command layer that the proxy's
// table does not use: greetings, numeric replies for failures, response lines, disabled entries.
class EchoServerBase : public TIdCmdTCPServer {
  protected:
    void BuildCommandTable() override {
        auto& fail = CommandHandlers.Add();
        fail.Command = "FAIL";
        fail.OnCommand = [](TIdCommand&) { throw EIdException("first\nsecond"); };

        auto& own = CommandHandlers.Add();
        own.Command = "OWN";
        own.ExceptionReply = TIdReplyRFC("550", {});
        own.OnCommand = [](TIdCommand&) { throw EIdException("denied"); };

        auto& quiet = CommandHandlers.Add();
        quiet.Command = "QUIET";
        quiet.OnCommand = [](TIdCommand& command) {
            command.PerformReply = false;
            throw EIdException("not answered");
        };

        auto& list = CommandHandlers.Add();
        list.Command = "LIST";
        list.Response = {".hidden", "", "x"};
        list.HelpSuperScript = "*";

        auto& params = CommandHandlers.Add();
        params.Command = "PARAMS";
        params.OnCommand = [](TIdCommand& command) {
            command.Reply = TIdReplyRFC("201", {});
            for (const auto& p : command.Params) command.Reply.Text.push_back("[" + p + "]");
            command.Reply.Text.push_back("{" + command.UnparsedParams + "}");
        };

        auto& glued = CommandHandlers.Add();
        glued.Command = "GLUED";
        glued.CmdDelimiter = '\0';
        glued.OnCommand = [](TIdCommand& command) { command.Response = {command.UnparsedParams}; };

        auto& off = CommandHandlers.Add();
        off.Command = "OFF";
        off.Enabled = false;

        auto& bye = CommandHandlers.Add();
        bye.Command = "BYE";
        bye.Disconnect = true;
        bye.NormalReply = TIdReplyRFC("221", {"bye"});
        bye.HelpVisible = false;

        TIdCmdTCPServer::BuildCommandTable();
    }
};
using EchoServer = TIdServer<EchoServerBase>;

TEST(HttpCommandServer, RepliesOfTheCommandLayer) {
    EchoServer server;
    server.Greeting = TIdReplyRFC("220", {"hello", "there"});
    server.DefaultPort = 0;
    server.Bindings.Clear();
    server.Bindings.Add().IP = "127.0.0.1";
    server.SetActive(true);
    const std::string greeting = "220-hello\r\n220 there\r\n";
    // The greeting goes only to a client that is still connected after the connect event, so
    // wait for it before sending and closing.
    const auto converse = [&](const std::string& input) {
        Peer client = Peer::Connect(server.Bindings[0].Port);
        std::string received = client.ReadExactly(greeting.size());
        client.Send(input);
        client.ShutdownSend();
        return received + client.ReadToEnd();
    };
    struct Case {
        const char* comment;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"greeting only", "", greeting},
        {"a failure becomes the server's exception reply, one line per message line", "FAIL\r\nX\r\n",
         greeting + "500-first\r\n500 second\r\n400 X\r\n"},
        {"an entry's own exception reply goes first", "own\r\n", greeting + "550 denied\r\n"},
        {"a failure after the reply was turned off ends the service silently", "QUIET\r\nX\r\n", greeting},
        {"response lines are dot-stuffed and end with a dot", "LIST\r\n",
         greeting + "200\r\n..hidden\r\n\r\nx\r\n.\r\n"},
        {"parameters", "PARAMS  a b  \r\n", greeting + "201-[a]\r\n201-[b]\r\n201 { a b  }\r\n"},
        {"command word alone", "PARAMS\r\n", greeting + "201 {}\r\n"},
        {"no delimiter needed", "GLUEDxyz\r\n", greeting + "200\r\nxyz\r\n.\r\n"},
        {"disabled entries are skipped", "OFF\r\n", greeting + "400 OFF\r\n"},
        {"Disconnect closes after the reply", "BYE\r\nX\r\n", greeting + "221 bye\r\n"},
        {"help lists the visible entries sorted without case, with superscripts", "HELP\r\n",
         greeting +
             "100 Help follows\r\nFAIL\r\n\r\nGLUED\r\n\r\nHelp\r\n"
             "  Displays commands that the servers supports.\r\n\r\nLIST*\r\n\r\nOFF\r\n\r\nOWN\r\n\r\n"
             "PARAMS\r\n\r\nQUIET\r\n\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(converse(c.input), c.output);
    }
    server.SetActive(false);
    // The table is built once: a second start does not add the entries again.
    server.SetActive(true);
    EXPECT_EQ(converse("OFF\r\n"), greeting + "400 OFF\r\n");
    EXPECT_EQ(server.CommandHandlers.Count(), 9u);
}

}  // namespace
