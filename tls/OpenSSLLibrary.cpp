/*
 * Initialises OpenSSL once per process behind a mutex-guarded flag, counts initialisations, and
 * renders the thread's OpenSSL error queue as text for the exceptions raised on failure.
 */
#include "tls/OpenSSLLibrary.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "tls/SSLExceptions.h"

namespace {
std::mutex gLoadMutex;
bool gLoaded = false;
int gLoadCount = 0;
}  // namespace

std::string DrainOpenSSLErrors() {
    std::string text;
    // ERR_get_error returns 0 once the queue is empty, ending the loop; each entry is cut to at
    // most 255 characters by the buffer and joined to the previous ones with "; ".
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

void LoadOpenSSLLibrary() {
    std::lock_guard lock(gLoadMutex);
    if (gLoaded) return;
    const uint64_t options = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
    if (OPENSSL_init_ssl(options, nullptr) != 1) throw EIdOSSLCouldNotLoadSSLLibrary(DrainOpenSSLErrors());
    gLoaded = true;
    ++gLoadCount;
}

int OpenSSLLibraryLoadCount() {
    std::lock_guard lock(gLoadMutex);
    return gLoadCount;
}
