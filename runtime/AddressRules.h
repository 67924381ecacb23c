#pragma once
// Which destinations a proxied client may reach. Checked on the address a connection was actually
// made to (after name resolution, whichever of a name's addresses answered), so that no name, no
// alternative spelling of an address and no resolver trick gets past it.

#include <string_view>

#include "runtime/Exceptions.h"

// 127.0.0.0/8, ::1 and their IPv4-mapped forms (::ffff:127.x.y.z), as numeric text.
bool IsLoopbackAddress(std::string_view ip);

// A client that is not on the proxy host's loopback may not reach a loopback destination: that
// would open to the network the services that listen only on the host's loopback. Clients on
// loopback keep that right.
bool DestinationAllowed(std::string_view clientIP, std::string_view destinationIP);

// A connection made for a client to a destination it may not reach.
class EIdDestinationRefused : public EIdException {
  public:
    EIdDestinationRefused() : EIdException("Destination not allowed for this client.") {}
};
