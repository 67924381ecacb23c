/*
 * Builds each failure's message once, at construction, from its context and the system's text for
 * the error number, and keeps the number for ErrorCode. For errno 2, EOSError's message begins
 * "System Error.  Code: 2.".
 */
#include "platform/Errors.h"

#include <system_error>

namespace platform {

std::string SystemErrorText(int errorCode) {
    return std::system_category().message(errorCode);
}

EOSError::EOSError(int errorCode)
    : EIdException("System Error.  Code: " + std::to_string(errorCode) + ".\n" + SystemErrorText(errorCode)),
      errorCode_(errorCode) {}

EFCreateError::EFCreateError(const std::string& path, int errorCode)
    : EIdException("Cannot create file \"" + path + "\". " + SystemErrorText(errorCode)),
      errorCode_(errorCode) {}

EProcessStartError::EProcessStartError(const std::string& path, int errorCode)
    : EIdException("Cannot start \"" + path + "\". " + SystemErrorText(errorCode)), errorCode_(errorCode) {}

}  // namespace platform
