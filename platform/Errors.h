#pragma once
// Failures of the platform stand-ins. One class per failure, each with its fixed message.

#include <string>

#include "runtime/Exceptions.h"

namespace platform {

// The system's own failure: carries the error number and the system's text for it.
class EOSError : public EIdException {
  public:
    explicit EOSError(int errorCode);
    int ErrorCode() const { return errorCode_; }

  private:
    int errorCode_;
};

// A file could not be written (created, filled or put in place).
class EFCreateError : public EIdException {
  public:
    EFCreateError(const std::string& path, int errorCode);
    int ErrorCode() const { return errorCode_; }

  private:
    int errorCode_;
};

// A section name, key name or value that the INI format cannot hold (a line break in it, an
// empty name, "=" in a key name, "]" in a section name).
class EIniInvalidEntry : public EIdException {
  public:
    explicit EIniInvalidEntry(const std::string& entry)
        : EIdException("Invalid entry for the settings file: \"" + entry + "\"") {}
};

// A settings document that is not valid UTF-8.
class EIniInvalidText : public EIdException {
  public:
    explicit EIniInvalidText(const std::string& path)
        : EIdException("No mapping for the Unicode character exists in the target multi-byte code page: \"" +
                       path + "\"") {}
};

// A registry value written while no key is open.
class ERegistryNoKey : public EIdException {
  public:
    ERegistryNoKey() : EIdException("Failed to set data: no registry key is open") {}
};

// The crypto library offers no implementation of a digest.
class EDigestUnavailable : public EIdException {
  public:
    explicit EDigestUnavailable(const std::string& digest)
        : EIdException("Digest not available: " + digest) {}
};

// A version description (the build-time input of the version block) that cannot be read.
class EVersionDescriptionError : public EIdException {
  public:
    EVersionDescriptionError(int line, const std::string& reason)
        : EIdException("Version description, line " + std::to_string(line) + ": " + reason) {}
};

// A new process could not be started.
class EProcessStartError : public EIdException {
  public:
    EProcessStartError(const std::string& path, int errorCode);
    int ErrorCode() const { return errorCode_; }

  private:
    int errorCode_;
};

// The system's text for an error number (errno value).
std::string SystemErrorText(int errorCode);

}  // namespace platform
