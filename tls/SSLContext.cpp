/*
 * Builds one OpenSSL SSL_CTX from a copy of TIdSSLOptions. Create initialises the library, empties
 * the error queue and runs Build. Build picks a method for the mode and limits the protocol
 * versions. It then hooks up the pass phrase callback and loads whichever certificate, key, verify
 * and DH files are named, before setting ciphers, verification and the session ID context. Every
 * failure throws its own exception carrying the drained OpenSSL errors.
 */
#include "tls/SSLContext.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tls/OpenSSLLibrary.h"
#include "tls/SSLExceptions.h"

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Protocol version numbers of the versions this OpenSSL still provides; 0 for those it lacks.
int ProtocolVersion(TIdSSLVersion version) {
    switch (version) {
#ifndef OPENSSL_NO_SSL3
        case sslvSSLv3:
            return SSL3_VERSION;
#endif
        case sslvTLSv1:
            return TLS1_VERSION;
        case sslvTLSv1_1:
            return TLS1_1_VERSION;
        case sslvTLSv1_2:
            return TLS1_2_VERSION;
        default:
            return 0;
    }
}

uint64_t DisableOption(TIdSSLVersion version) {
    switch (version) {
        case sslvSSLv3:
            return SSL_OP_NO_SSLv3;
        case sslvTLSv1:
            return SSL_OP_NO_TLSv1;
        case sslvTLSv1_1:
            return SSL_OP_NO_TLSv1_1;
        case sslvTLSv1_2:
            return SSL_OP_NO_TLSv1_2;
        default:
            return 0;
    }
}

std::mutex gPassPhraseMutex;

}  // namespace

TIdSSLContext::TIdSSLContext(const TIdSSLOptions& options, TIdPassPhraseSource passPhrase)
    : options_(options), passPhrase_(std::move(passPhrase)) {}

std::shared_ptr<TIdSSLContext> TIdSSLContext::Create(const TIdSSLOptions& options,
                                                     TIdPassPhraseSource passPhrase) {
    LoadOpenSSLLibrary();
    // Built with new because the constructor is private; if Build throws, the shared_ptr frees the
    // partly configured object.
    std::shared_ptr<TIdSSLContext> context(new TIdSSLContext(options, std::move(passPhrase)));
    DrainOpenSSLErrors();  // start from an empty queue so failures report only their own errors
    context->Build();
    return context;
}

void TIdSSLContext::Build() {
    if (options_.Mode == sslmUnassigned) options_.Mode = sslmServer;

    const TIdSSLVersion method = options_.Method();
    const bool negotiate = method == sslvSSLv23;
    // sslvSSLv2, and sslvSSLv3 on builds without it, have no version number here and throw before
    // any context exists.
    if (!negotiate && ProtocolVersion(method) == 0) throw EIdOSSLGetMethodError();
    const SSL_METHOD* sslMethod = options_.Mode == sslmClient ? TLS_client_method()
                                  : options_.Mode == sslmBoth ? TLS_method()
                                                              : TLS_server_method();
    if (sslMethod == nullptr) throw EIdOSSLGetMethodError(DrainOpenSSLErrors());
    ctx_.reset(SSL_CTX_new(sslMethod));
    if (!ctx_) throw EIdOSSLCreatingContextError(DrainOpenSSLErrors());
    SSL_CTX* ctx = ctx_.get();

    if (!negotiate) {
        // A single-version method speaks that version and no other.
        const int version = ProtocolVersion(method);
        if (SSL_CTX_set_min_proto_version(ctx, version) != 1 ||
            SSL_CTX_set_max_proto_version(ctx, version) != 1)
            throw EIdOSSLGetMethodError(DrainOpenSSLErrors());
    }
    // When negotiating, each provided version outside SSLVersions is disabled and each inside is
    // re-enabled; with one fixed version only the exclusions are set. For example, versions
    // {sslvTLSv1_1, sslvTLSv1_2} disable SSLv3 and TLSv1.
    for (TIdSSLVersion version : {sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2}) {
        if (version != sslvTLSv1 && ProtocolVersion(version) == 0) continue;  // not provided
        const uint64_t option = DisableOption(version);
        if (!options_.SSLVersions().Contains(version)) {
            SSL_CTX_set_options(ctx, option);
        } else if (negotiate) {
            SSL_CTX_clear_options(ctx, option);
        }
    }

    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_passwd_cb(ctx, &TIdSSLContext::PassPhraseCallback);
    // The callback gets this object back as userdata to reach passPhrase_; ctx_ is owned by the
    // object and freed with it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, this);

    if (!options_.CertFile.empty() && SSL_CTX_use_certificate_chain_file(ctx, options_.CertFile.c_str()) != 1)
        throw EIdOSSLLoadingCertError(DrainOpenSSLErrors());
    if (!options_.KeyFile.empty() &&
        SSL_CTX_use_PrivateKey_file(ctx, options_.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw EIdOSSLLoadingKeyError(DrainOpenSSLErrors());
    if (!options_.RootCertFile.empty() || !options_.VerifyDirs.empty()) {
        const char* file = options_.RootCertFile.empty() ? nullptr : options_.RootCertFile.c_str();
        const char* dirs = options_.VerifyDirs.empty() ? nullptr : options_.VerifyDirs.c_str();
        if (SSL_CTX_load_verify_locations(ctx, file, dirs) != 1)
            throw EIdOSSLLoadingRootCertError(DrainOpenSSLErrors());
    }
    if (!options_.DHParamsFile.empty()) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_file(options_.DHParamsFile.c_str(), "r"));
        // A file that cannot be opened leaves bio null and skips the read, so it fails with the
        // same exception as unparsable parameters.
        std::unique_ptr<EVP_PKEY, EvpPkeyFree> dh(bio ? PEM_read_bio_Parameters(bio.get(), nullptr)
                                                      : nullptr);
        if (!dh || SSL_CTX_set0_tmp_dh_pkey(ctx, dh.get()) != 1)
            throw EIdOSSLLoadingDHParamsError(DrainOpenSSLErrors());
        dh.release();  // the context owns it now
    }

    const std::string& cipherList =
        options_.CipherList.empty() ? std::string(kDefaultCipherList) : options_.CipherList;
    if (SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) != 1)
        throw EIdOSSLSettingCipherError(DrainOpenSSLErrors());

    // An empty VerifyMode leaves OpenSSL's default verification and depth untouched; {sslvrfPeer,
    // sslvrfClientOnce} gives SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE.
    if (!options_.VerifyMode.Empty()) {
        int mode = 0;
        if (options_.VerifyMode.Contains(sslvrfPeer)) mode |= SSL_VERIFY_PEER;
        if (options_.VerifyMode.Contains(sslvrfFailIfNoPeerCert)) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        if (options_.VerifyMode.Contains(sslvrfClientOnce)) mode |= SSL_VERIFY_CLIENT_ONCE;
        SSL_CTX_set_verify(ctx, mode, nullptr);
        SSL_CTX_set_verify_depth(ctx, options_.VerifyDepth);
    }

    // The session ID context is the four bytes of kSessionIdContext in host byte order, and
    // sessions resume only under a matching context.
    const uint32_t sessionIdContext = kSessionIdContext;
    unsigned char sid[sizeof sessionIdContext];
    std::memcpy(sid, &sessionIdContext, sizeof sid);
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid);
}

// OpenSSL calls this only while loading an encrypted private key.
int TIdSSLContext::PassPhraseCallback(char* buffer, int size, int rwflag, void* userdata) {
    if (buffer == nullptr || size <= 0 || userdata == nullptr) return -1;
    // errno is put back before returning, so the callback leaves it as it found it whatever the
    // source does.
    const int savedErrno = errno;
    // One lock for all contexts in the process, so pass phrase sources never run concurrently.
    std::lock_guard lock(gPassPhraseMutex);
    int length = -1;
    try {
        auto* self = static_cast<TIdSSLContext*>(userdata);
        const std::string phrase = self->passPhrase_ ? self->passPhrase_(rwflag != 0) : std::string();
        // Zeroing plus the clamp to size - 1 keeps a terminating zero byte: with size 5 and phrase
        // "secret", the 4 bytes "secr" are copied and 4 is returned.
        std::memset(buffer, 0, static_cast<size_t>(size));
        // Never report more than was copied: OpenSSL reads exactly `length` bytes of the buffer.
        length = static_cast<int>(std::min(phrase.size(), static_cast<size_t>(size - 1)));
        std::memcpy(buffer, phrase.data(), static_cast<size_t>(length));
    } catch (...) {
        // An exception from the source becomes -1 instead of crossing into OpenSSL's C code.
        length = -1;
    }
    errno = savedErrno;
    return length;
}
