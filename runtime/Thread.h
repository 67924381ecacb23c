#pragma once
// A joinable POSIX thread with a chosen stack size (std::thread cannot set one).

#include <pthread.h>

#include <functional>
#include <memory>

class PosixThread {
  public:
    PosixThread() = default;
    PosixThread(const PosixThread&) = delete;
    PosixThread& operator=(const PosixThread&) = delete;
    ~PosixThread() { Join(); }

    // False when the system cannot create the thread.
    bool Start(std::function<void()> body, size_t stackSize);
    void Join();
    bool Started() const { return started_; }

  private:
    static void* Trampoline(void* argument);

    pthread_t id_{};
    bool started_ = false;
    std::unique_ptr<std::function<void()>> body_;
};
