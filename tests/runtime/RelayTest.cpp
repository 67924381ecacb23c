#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Loopback.h"
#include "runtime/Relay.h"

using testing_loopback::Pair;

namespace {
// A handler that does not let the relay move its bytes in the kernel, as TLS would not: the relay
// then copies through RecvSome / SendSome.
class CopyingHandler : public TIdIOHandlerSocket {
  public:
    using TIdIOHandlerSocket::TIdIOHandlerSocket;
    bool PassesRawBytes() const override { return false; }
};

// The relay's two ways of moving bytes: splice between plain sockets, copying otherwise.
struct Mode {
    const char* name;
    bool copying;
};
constexpr Mode kModes[] = {{"splice", false}, {"copy", true}};

void Prepare(Pair& pair, const Mode& mode) {
    if (!mode.copying) return;
    TIdTCPConnection& c = *pair.connection;
    c.SetIOHandler(std::make_unique<CopyingHandler>(Socket(::dup(c.Handle())), c.Binding()));
}

std::string Pattern(size_t size) {
    std::string bytes(size, 'a');
    for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    return bytes;
}
}  // namespace

TEST(Relay, BufferedBytesFirstThenBothWaysWithHalfClose) {
    for (const Mode& mode : kModes) {
        Pair client, target;
        Prepare(client, mode);
        Prepare(target, mode);
        // Bytes that came in with a header block sit in the client's buffer already.
        client.peer.Send("early\nlate");
        EXPECT_EQ(client.connection->ReadLn(), "early") << mode.name;
        while (client.connection->InputBufferSize() < 4) client.connection->CheckForDataOnSource(-1);

        std::thread relay([&] { RelayConnections(*client.connection, *target.connection); });
        EXPECT_EQ(target.peer.ReceiveExactly(4), "late") << mode.name;
        client.peer.Send("request");
        client.peer.ShutdownSend();                                   // the client is done sending...
        EXPECT_EQ(target.peer.ReceiveAll(), "request") << mode.name;  // ...and the target sees the end
        // ...but still gets the answer, however large.
        const std::string answer = Pattern(1 << 20);
        target.peer.Send(answer);
        target.peer.Close();
        EXPECT_EQ(client.peer.ReceiveAll(), answer) << mode.name;
        relay.join();
    }
}

TEST(Relay, AStalledReaderStallsOnlyItsOwnDirection) {
    for (const Mode& mode : kModes) {
        Pair client, target;
        Prepare(client, mode);
        Prepare(target, mode);
        std::thread relay([&] { RelayConnections(*client.connection, *target.connection); });
        // The target reads nothing while the client sends far more than the socket buffers hold.
        const std::string upload = Pattern(16 << 20);
        std::thread uploader([&] {
            client.peer.Send(upload);
            client.peer.ShutdownSend();
        });
        // The other direction still flows.
        target.peer.Send("pong");
        EXPECT_EQ(client.peer.ReceiveExactly(4), "pong") << mode.name;
        EXPECT_EQ(target.peer.ReceiveAll(), upload) << mode.name;
        uploader.join();
        target.peer.Close();
        EXPECT_EQ(client.peer.ReceiveAll(), "") << mode.name;
        relay.join();
    }
}

TEST(Relay, FailedWriteEndsTheRelay) {
    for (const Mode& mode : kModes) {
        Pair client, target;
        Prepare(client, mode);
        Prepare(target, mode);
        std::promise<void> ended;
        std::future<void> relayEnded = ended.get_future();
        std::thread relay([&] {
            EXPECT_THROW(RelayConnections(*client.connection, *target.connection), EIdException) << mode.name;
            ended.set_value();
        });
        target.peer.Close();  // closes both ways: its end of stream reaches the client
        EXPECT_EQ(client.peer.ReceiveAll(), "") << mode.name;
        // The client keeps sending into a target that is gone until the relay's writes fail.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (relayEnded.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            ::send(client.peer.Fd(), "xxxxxxxx", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        EXPECT_EQ(relayEnded.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << mode.name << ": the relay went on writing to a target that is gone";
        client.peer.Close();  // a relay still running ends with both of its peers gone
        relay.join();
    }
}

TEST(Relay, StreamToAConnectionMovesExactlyTheCountOrUntilTheEnd) {
    for (const Mode& mode : kModes) {
        Pair source, target;
        Prepare(source, mode);
        Prepare(target, mode);
        const std::string body = Pattern(3 << 20);
        std::thread sender([&] { source.peer.Send(body + "NEXT"); });
        source.connection->ReadLn('\x00');  // some bytes already buffered before the body
        TIdConnectionStream out(*target.connection);
        source.connection->ReadStream(out, static_cast<int64_t>(body.size()) - 1, false);
        EXPECT_EQ(target.peer.ReceiveExactly(body.size() - 1), body.substr(1)) << mode.name;
        // What follows the counted bytes stays for the next read.
        EXPECT_EQ(source.connection->ReadString(4), "NEXT") << mode.name;
        sender.join();

        // Until the end: everything the peer sends before it closes.
        std::thread closer([&] {
            source.peer.Send(body);
            source.peer.Close();
        });
        source.connection->ReadStream(out, -1, true);
        closer.join();
        target.connection->Disconnect();
        EXPECT_EQ(target.peer.ReceiveAll(), body) << mode.name;
        EXPECT_FALSE(source.connection->Connected()) << mode.name;
    }
}
