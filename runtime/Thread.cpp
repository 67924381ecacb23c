/*
 * Starts a pthread whose stack is the requested size, raised to at least PTHREAD_STACK_MIN. The
 * callable is kept on the heap in body_, and Trampoline runs it through the void* argument. Join
 * waits only while started_ is set, then clears it.
 */
#include "runtime/Thread.h"

#include <limits.h>

#include <algorithm>

bool PosixThread::Start(std::function<void()> body, size_t stackSize) {
    body_ = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    started_ = pthread_create(&id_, &attributes, &PosixThread::Trampoline, body_.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (!started_) body_.reset();
    return started_;
}

void PosixThread::Join() {
    if (started_) {
        pthread_join(id_, nullptr);
        started_ = false;
    }
}

void* PosixThread::Trampoline(void* argument) {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
}
