/*
 * Builds a socket error's message from its number and system text.
 */
#include "runtime/Exceptions.h"

#include <cstring>

EIdSocketError::EIdSocketError(int error)
    : EIdException("Socket Error # " + std::to_string(error) + "\r\n" + std::strerror(error)),
      lastError_(error) {}
