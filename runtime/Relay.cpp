#include "runtime/Relay.h"

#include <cerrno>

void RelayConnections(TIdTCPConnection& a, TIdTCPConnection& b) {
    struct Direction {
        TIdTCPConnection& from;
        TIdTCPConnection& to;
        bool open;
    };
    Direction directions[2] = {{a, b, true}, {b, a, true}};

    // What arrived before the relay (say, with a request's header block) goes first.
    for (auto& d : directions) {
        d.from.ExtractInputTo(d.to);
        if (d.from.ClosedGracefully() || d.from.Handle() < 0) {
            d.to.ShutdownSend();
            d.open = false;
        }
    }

    // One buffer for both directions: a direction is read only after its last piece was written,
    // so nothing piles up in memory however fast one side sends.
    char buffer[kIdTransferSize];
    while (directions[0].open || directions[1].open) {
        const int fds[2] = {directions[0].open ? a.Handle() : -1, directions[1].open ? b.Handle() : -1};
        bool readable[2] = {false, false};
        WaitReadable(fds, readable, -1);
        for (int i = 0; i < 2; ++i) {
            Direction& d = directions[i];
            if (!d.open || !readable[i]) continue;
            long n = d.from.IOHandler()->RecvSome(buffer, sizeof buffer);
            if (n > 0) {
                d.to.WriteRaw(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                d.to.ShutdownSend();  // pass the end of stream on, keep the other direction going
                d.open = false;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw EIdSocketError(errno);
            }
        }
    }
}
