#pragma once
// The two-way relay behind the HTTP CONNECT tunnel and the SOCKS commands.

#include "runtime/Connection.h"

// Copies bytes both ways between `a` and `b` until both directions have ended.
//  - Bytes already in either input buffer go first (a's to b, then b's to a).
//  - The two directions are independent: a side that stops reading stalls only the direction
//    toward it. Each direction reads until its socket has nothing more, writes what it read at
//    once, and reads again only after everything was written, so a relay's memory stays bounded.
//    All waiting is one poll on both sockets, without a time limit.
//  - Where both connections pass raw bytes (plain sockets, TLS in pass-through), the bytes move
//    through a pipe with splice and never enter this process; otherwise through RecvSome /
//    SendSome and the thread's transfer buffers.
//  - When one side's read reaches end of stream, the sending direction toward the other side is
//    shut down and the other direction goes on until it ends too.
// A failed read or write on either side raises and ends the relay; the caller closes both.
void RelayConnections(TIdTCPConnection& a, TIdTCPConnection& b);

// Moves bytes from `from`'s socket to `to` with splice through the thread's pipe, bypassing both
// input buffers (the caller has emptied `from`'s): exactly `count` bytes, or with `count` < 0
// everything until `from` closes or resets. Returns true when `from` reached its end (before
// `count` bytes, when one was given), false when the count was moved. A failed write raises.
bool SpliceBytes(TIdTCPConnection& from, TIdTCPConnection& to, int64_t count);
