#pragma once
// One server TLS context: the OpenSSL context built from a copy of the handler's options.

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "tls/SSLOptions.h"

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Answers OpenSSL's request for a private key's pass phrase (isWrite: for encrypting).
using TIdPassPhraseSource = std::function<std::string(bool isWrite)>;

class TIdSSLContext {
  public:
    // The cipher list used when the options name none.
    static constexpr const char* kDefaultCipherList = "AES:ALL:!aNULL:!eNULL:+RC4:@STRENGTH";
    static constexpr uint32_t kSessionIdContext = 1;

    // Initialises OpenSSL if needed and builds the context. Raises the handler's failures
    // (EIdOSSLCouldNotLoadSSLLibrary, EIdOSSLGetMethodError, EIdOSSLCreatingContextError,
    // EIdOSSLSettingCipherError, and the file-loading ones when a file is named).
    static std::shared_ptr<TIdSSLContext> Create(const TIdSSLOptions& options,
                                                 TIdPassPhraseSource passPhrase);

    TIdSSLContext(const TIdSSLContext&) = delete;
    TIdSSLContext& operator=(const TIdSSLContext&) = delete;

    SSL_CTX* Handle() const { return ctx_.get(); }
    // The options as copied at creation, with an unassigned mode resolved to server mode.
    const TIdSSLOptions& Options() const { return options_; }

  private:
    TIdSSLContext(const TIdSSLOptions& options, TIdPassPhraseSource passPhrase);
    void Build();
    static int PassPhraseCallback(char* buffer, int size, int rwflag, void* userdata);

    TIdSSLOptions options_;
    TIdPassPhraseSource passPhrase_;
    SslCtxPtr ctx_;
};
