#include "tls/ServerIOHandlerSSLOpenSSL.h"

void TIdServerIOHandlerSSLOpenSSL::Init() {
    // The events are copied into the context, so a context never calls back into a handler that
    // may already be gone.
    TIdPassPhraseSource source = [exEvent = OnGetPasswordEx, event = OnGetPassword](bool isWrite) {
        std::string phrase;
        if (exEvent) exEvent(phrase, isWrite);
        if (phrase.empty() && event) event(phrase);
        return phrase;
    };
    std::shared_ptr<const TIdSSLContext> context = TIdSSLContext::Create(SSLOptions, std::move(source));
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
}

std::unique_ptr<TIdIOHandlerSocket> TIdServerIOHandlerSSLOpenSSL::Accept(TIdListener& listener) {
    std::optional<TIdListener::Accepted> accepted = listener.AcceptClient();
    if (!accepted) return nullptr;
    return std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(std::move(accepted->socket),
                                                          std::move(accepted->binding), SSLContext());
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
    std::shared_ptr<const TIdSSLContext> released;
    {
        std::lock_guard lock(mutex_);
        released = std::move(context_);
        context_.reset();
    }
    // `released` is freed here, outside the lock, unless a connection still holds it.
}

std::shared_ptr<const TIdSSLContext> TIdServerIOHandlerSSLOpenSSL::SSLContext() const {
    std::lock_guard lock(mutex_);
    return context_;
}
