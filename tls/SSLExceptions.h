#pragma once
// Failures of the TLS handler. `what()` is the failure's fixed message; whatever OpenSSL had queued
// about the failure is kept beside it in `OpenSSLErrors()`.

#include <string>

#include "runtime/Exceptions.h"

class EIdOpenSSLError : public EIdException {
  public:
    EIdOpenSSLError(const std::string& message, std::string openSSLErrors)
        : EIdException(message), openSSLErrors_(std::move(openSSLErrors)) {}
    // The drained OpenSSL error queue, "; "-separated; empty when OpenSSL reported nothing.
    const std::string& OpenSSLErrors() const { return openSSLErrors_; }

  private:
    std::string openSSLErrors_;
};

#define PROXY_DEFINE_OSSL_ERROR(Name, Message)                      \
    class Name : public EIdOpenSSLError {                           \
      public:                                                       \
        explicit Name(std::string openSSLErrors = {})               \
            : EIdOpenSSLError(Message, std::move(openSSLErrors)) {} \
    };

PROXY_DEFINE_OSSL_ERROR(EIdOSSLCouldNotLoadSSLLibrary, "Could not load SSL library.")
PROXY_DEFINE_OSSL_ERROR(EIdOSSLGetMethodError, "Error getting SSL method.")
PROXY_DEFINE_OSSL_ERROR(EIdOSSLCreatingContextError, "Error creating SSL context.")
PROXY_DEFINE_OSSL_ERROR(EIdOSSLSettingCipherError, "SetCipher failed.")
PROXY_DEFINE_OSSL_ERROR(EIdOSSLLoadingCertError, "Could not load certificate.")
PROXY_DEFINE_OSSL_ERROR(EIdOSSLLoadingKeyError, "Could not load key, check password.")
PROXY_DEFINE_OSSL_ERROR(EIdOSSLLoadingRootCertError, "Could not load root certificate.")
PROXY_DEFINE_OSSL_ERROR(EIdOSSLLoadingDHParamsError, "Could not load DH Params.")

#undef PROXY_DEFINE_OSSL_ERROR

// Empties the calling thread's OpenSSL error queue and returns its entries as text.
std::string DrainOpenSSLErrors();
