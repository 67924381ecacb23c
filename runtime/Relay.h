#pragma once
// The two-way relay behind the HTTP CONNECT tunnel and the SOCKS commands.

#include "runtime/Connection.h"

// Copies bytes both ways between `a` and `b` until both directions have ended.
//  - Bytes already in either input buffer go first (a's to b, then b's to a).
//  - One wait on both sockets, without a time limit; whatever arrived (up to 32768 bytes per read)
//    is written on at once. A side is not read again until its bytes have been written, so the
//    memory of a relay stays bounded.
//  - When one side's read reaches end of stream, the sending direction toward the other side is
//    shut down and the other direction goes on until it ends too.
// A failed read or write on either side raises and ends the relay; the caller closes both.
void RelayConnections(TIdTCPConnection& a, TIdTCPConnection& b);
