/*
 * Tests TIdTCPConnection over a Pair, a client connection with a blocking peer. It covers line
 * reads with a 16384-byte limit and CR handling, captured header lines, raw bytes and strings,
 * encoded writes and stream reads. It also covers the connected state after the peer closes, and
 * moving buffered input to another connection.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Loopback.h"

using testing_loopback::Pair;

namespace {
enum class Outcome { Line, TooLong, Closed };

// Reads one line and says how it ended.
Outcome ReadOne(TIdTCPConnection& connection, std::string& line) {
    // Only the two expected exceptions are turned into outcomes, and their messages are checked.
    // `line` is set only when a whole line was read.
    try {
        line = connection.ReadLn();
        return Outcome::Line;
    } catch (const EIdReadLnMaxLineLengthExceeded& e) {
        EXPECT_STREQ(e.what(), "Max line length exceeded.");
        return Outcome::TooLong;
    } catch (const EIdConnClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
        return Outcome::Closed;
    }
}
}  // namespace

TEST(ReadLn, LineLengthEdges) {
    const std::string x16384(16384, 'x');
    struct Case {
        const char* what;
        std::string sent;
        bool closeAfter;
        Outcome outcome;
        std::string line;
    } cases[] = {
        {"16384 bytes and LF", x16384 + "\n", false, Outcome::Line, x16384},
        {"16384 bytes and CR LF: the CR counts", x16384 + "\r\n", false, Outcome::TooLong, ""},
        {"16383 bytes and CR LF", x16384.substr(1) + "\r\n", false, Outcome::Line, x16384.substr(1)},
        // The peer stays open: the read must not wait for an LF that would come too late anyway.
        {"more than 16384 bytes without LF", x16384 + "yy", false, Outcome::TooLong, ""},
        {"CR not directly before LF stays", "a\rb\r\n", false, Outcome::Line, "a\rb"},
        {"only one CR dropped", "ab\r\r\n", false, Outcome::Line, "ab\r"},
        {"bare LF", "abc\n", false, Outcome::Line, "abc"},
        {"empty line", "\r\n", false, Outcome::Line, ""},
        {"peer closes mid-line", "GET /par", true, Outcome::Closed, ""},
        {"high byte reads as U+FFFD", "a\xE9z\n", false, Outcome::Line, "a\xEF\xBF\xBDz"},
    };
    // The limit counts a CR before the LF. So 16384 bytes plus CR LF is 16385 and too long, while
    // 16383 plus CR LF fits. Only one CR, the one right before the LF, is dropped. A line cut
    // short by a close is not returned.
    for (const auto& c : cases) {
        // A fresh pair for each case keeps bytes left over from a failed read out of the next
        // case.
        Pair pair;
        pair.peer.Send(c.sent);
        if (c.closeAfter) pair.peer.ShutdownSend();
        std::string line;
        EXPECT_EQ(ReadOne(*pair.connection, line), c.outcome) << c.what;
        EXPECT_EQ(line, c.line) << c.what;
    }
}

TEST(ReadLn, LinesSplitAcrossManySendsAndNulTerminator) {
    Pair pair;
    std::thread writer([&] {
        // Sending one byte at a time makes each line arrive in many pieces. The explicit length
        // keeps the embedded NULs in the string.
        for (char c : std::string("first\r\nsecond\nuser\0host\0", 25)) pair.peer.Send(std::string(1, c));
    });
    EXPECT_EQ(pair.connection->ReadLn(), "first");
    EXPECT_EQ(pair.connection->ReadLn(), "second");
    // ReadLn('\0') ends the text at NUL instead of LF.
    EXPECT_EQ(pair.connection->ReadLn('\0'), "user");
    EXPECT_EQ(pair.connection->ReadLn('\0'), "host");
    writer.join();
}

TEST(ReadLn, NulTerminatedTextHasTheSameLimit) {
    Pair pair;
    // 16385 bytes with no NUL are one over the limit.
    pair.peer.Send(std::string(16385, 'u'));
    EXPECT_THROW(pair.connection->ReadLn('\0'), EIdReadLnMaxLineLengthExceeded);
}

TEST(Capture, StoresLinesAsReadUntilTheEmptyLine) {
    Pair pair;
    pair.peer.Send("Host: h\r\nX-A:  one\r\n two\r\n\r\nbody");
    std::vector<std::string> lines;
    pair.connection->Capture(lines);
    // Reading stops at the empty line, which is not stored. A line that starts with a space stays
    // a separate entry, inner spaces are kept, and the body stays buffered.
    EXPECT_EQ(lines, (std::vector<std::string>{"Host: h", "X-A:  one", " two"}));
    EXPECT_EQ(pair.connection->ReadString(4), "body");
}

TEST(Bytes, ReadByteReadBytesReadStringAndClose) {
    Pair pair;
    pair.peer.Send(std::string("\x05\x01\x00\x03\xC0\xA8\x01", 7) + "ab\xFF");
    EXPECT_EQ(pair.connection->ReadByte(), 5);
    // ReadBytes(0) returns nothing and takes nothing, since the next read starts right after the
    // first byte.
    EXPECT_EQ(pair.connection->ReadBytes(0), TIdBytes{});
    EXPECT_EQ(pair.connection->ReadBytes(6), (TIdBytes{1, 0, 3, 0xC0, 0xA8, 1}));
    // The last byte, 0xFF, decodes as U+FFFD, just as AsciiDecode does it.
    EXPECT_EQ(pair.connection->ReadString(3), "ab\xEF\xBF\xBD");
    pair.peer.Close();
    EXPECT_THROW(pair.connection->ReadByte(), EIdConnClosedGracefully);
}

TEST(Writes, LinesAndRfcStringsAndEncoding) {
    Pair pair;
    pair.connection->WriteLn("400 caf\xC3\xA9");
    pair.connection->Write(std::vector<std::string>{"a", "", "b"});
    pair.connection->WriteRFCStrings({"CONNECT", ".hidden", ""});
    pair.connection->Write("");  // nothing at all
    pair.connection->WriteLn();
    pair.connection->Write(TIdBytes{0, 0x5A, 0xFF});
    // Disconnect lets ReceiveAll return. The expected bytes show several rules: the two-byte
    // character becomes one '?'; each list entry, empty ones included, becomes a line;
    // WriteRFCStrings doubles a leading '.' and ends with a lone "." line; Write("") sends
    // nothing; raw bytes pass unchanged.
    pair.connection->Disconnect();
    EXPECT_EQ(pair.peer.ReceiveAll(),
              std::string("400 caf?\r\na\r\n\r\nb\r\nCONNECT\r\n..hidden\r\n\r\n.\r\n\r\n") +
                  std::string("\x00\x5A\xFF", 3));
}

TEST(ReadStream, ExactSizeKeepsTheRestAndUntilCloseKeepsEverything) {
    Pair pair;
    std::string body(100000, '\0');
    // Each byte is the low 8 bits of i * 7, so the body holds NULs and high bytes. For example, i
    // = 40 gives 280, stored as 24.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        pair.peer.Send(body + "tail");
        pair.peer.Close();
    });
    TIdMemoryStream exact;
    // An exact size stops at 100000 bytes and leaves "tail" buffered. Size -1 with true then reads
    // until the peer closes.
    pair.connection->ReadStream(exact, static_cast<int64_t>(body.size()), false);
    EXPECT_EQ(exact.Data(), body);
    TIdMemoryStream rest;
    pair.connection->ReadStream(rest, -1, true);
    EXPECT_EQ(rest.Data(), "tail");
    writer.join();
}

TEST(ReadStream, ExactSizeFailsWhenThePeerClosesFirst) {
    Pair pair;
    pair.peer.Send("short");
    pair.peer.Close();
    TIdMemoryStream stream;
    EXPECT_THROW(pair.connection->ReadStream(stream, 10, false), EIdConnClosedGracefully);
}

TEST(ConnectedState, TrueWhileUnreadBytesRemainAfterThePeerClosed) {
    Pair pair;
    EXPECT_TRUE(pair.connection->Connected());
    pair.peer.Send("x\n");
    pair.peer.Close();
    // The bytes may still be on their way; wait for them the way a relay would.
    while (pair.connection->InputBufferIsEmpty() && pair.connection->CheckForDataOnSource(-1)) {
    }
    // Unread buffered bytes keep Connected true after the peer has closed. It turns false once
    // they are read.
    EXPECT_TRUE(pair.connection->Connected());
    EXPECT_EQ(pair.connection->ReadLn(), "x");
    EXPECT_FALSE(pair.connection->Connected());
    pair.connection->Disconnect();
    pair.connection->Disconnect();  // closing twice does nothing
    EXPECT_FALSE(pair.connection->Connected());
    EXPECT_FALSE(pair.connection->Binding().PeerIP.empty());  // still readable after the close
}

TEST(Buffer, CheckForDataAndExtractToAnotherConnection) {
    Pair from, to;
    EXPECT_FALSE(from.connection->CheckForDataOnSource(0));
    from.peer.Send("moved bytes");
    // This call returns once some bytes are in, which may be fewer than 11, hence the loop after
    // it.
    EXPECT_TRUE(from.connection->CheckForDataOnSource(-1));
    while (from.connection->InputBufferSize() < 11) from.connection->CheckForDataOnSource(-1);
    // ExtractInputTo writes the buffered bytes to the other connection and leaves this one's
    // buffer empty.
    from.connection->ExtractInputTo(*to.connection);
    EXPECT_TRUE(from.connection->InputBufferIsEmpty());
    EXPECT_EQ(to.peer.ReceiveExactly(11), "moved bytes");
}
