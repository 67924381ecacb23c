#include <gtest/gtest.h>

#include <thread>

#include "Loopback.h"
#include "runtime/Relay.h"

using testing_loopback::Pair;

TEST(Relay, BufferedBytesFirstThenBothWaysWithHalfClose) {
    Pair client, target;
    // Bytes that came in with a header block sit in the client's buffer already.
    client.peer.Send("early\nlate");
    EXPECT_EQ(client.connection->ReadLn(), "early");
    while (client.connection->InputBufferSize() < 4) client.connection->CheckForDataOnSource(-1);

    std::thread relay([&] { RelayConnections(*client.connection, *target.connection); });
    EXPECT_EQ(target.peer.ReceiveExactly(4), "late");
    client.peer.Send("request");
    client.peer.ShutdownSend();                      // the client is done sending...
    EXPECT_EQ(target.peer.ReceiveAll(), "request");  // ...and the target sees the end
    // ...but still gets the answer, however large.
    std::string answer(1 << 20, 'a');
    for (size_t i = 0; i < answer.size(); i += 4096) answer[i] = static_cast<char>(i / 4096);
    target.peer.Send(answer);
    target.peer.Close();
    EXPECT_EQ(client.peer.ReceiveAll(), answer);
    relay.join();
}

TEST(Relay, FailedWriteEndsTheRelay) {
    Pair client, target;
    std::thread relay(
        [&] { EXPECT_THROW(RelayConnections(*client.connection, *target.connection), EIdException); });
    target.peer.Close();  // closes both ways: its end of stream reaches the client
    EXPECT_EQ(client.peer.ReceiveAll(), "");
    // The client keeps sending into a target that is gone: the writes fail.
    for (int i = 0; i < 100; ++i) {
        if (::send(client.peer.Fd(), "xxxxxxxx", 8, MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    relay.join();
}
