#include "runtime/Resolver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

std::string TIdAddress::IP() const {
    return AddressText(Get()).first;
}

uint16_t TIdAddress::Port() const {
    return AddressText(Get()).second;
}

TIdAddress TIdAddress::FromSockAddr(const sockaddr* address, socklen_t length) {
    TIdAddress result;
    result.Length = std::min<socklen_t>(length, sizeof result.Storage);
    std::memcpy(&result.Storage, address, result.Length);
    return result;
}

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo for stream sockets; the error code, or 0 with `result` set.
int GetAddrInfo(const std::string& host, uint16_t port, int flags, AddrInfoPtr& result) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    result.reset(found);
    return error;
}

TIdAddressList ToList(const addrinfo* found) {
    TIdAddressList addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
            addresses.push_back(TIdAddress::FromSockAddr(entry->ai_addr, entry->ai_addrlen));
    }
    return addresses;
}

}  // namespace

std::optional<TIdAddress> TIdAddress::FromLiteral(const std::string& host, uint16_t port) {
    AddrInfoPtr found;
    if (host.empty() || GetAddrInfo(host, port, AI_NUMERICHOST, found) != 0) return std::nullopt;
    TIdAddressList addresses = ToList(found.get());
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

TIdAddressList TIdSystemResolver::Resolve(const std::string& host, uint16_t port) {
    AddrInfoPtr found;
    const int error = GetAddrInfo(host, port, 0, found);
    if (error != 0)
        throw EIdResolveError(host, error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error));
    TIdAddressList addresses = ToList(found.get());
    if (addresses.empty()) throw EIdResolveError(host, "no IPv4 or IPv6 address");
    return addresses;
}

namespace {

std::mutex gResolverMutex;
std::shared_ptr<IIdHostResolver> gResolver;

// One look-up. The waiter and the pool thread share it; whichever lets go last frees it, so a
// waiter that gives up leaves nothing behind once the look-up has finished.
struct LookupJob {
    std::string host;
    uint16_t port = 0;
    std::shared_ptr<IIdHostResolver> resolver;
    Socket answeredEvent;                // an eventfd, readable once the answer is in
    std::atomic<bool> abandoned{false};  // the waiter has gone: do not start the look-up at all
    std::atomic<bool> answered{false};   // the fields below are complete
    TIdAddressList addresses;
    std::exception_ptr failure;  // why the name did not resolve
};

// The resolver threads. They are started on demand up to a bound and live as long as the process;
// look-ups beyond the bound wait in the queue (their waiters can still give up at any time).
class ResolverPool {
  public:
    static constexpr size_t kMaxThreads = 16;

    static ResolverPool& Instance() {
        static ResolverPool pool;
        return pool;
    }

    void Submit(std::shared_ptr<LookupJob> job) {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(job));
        if (state_->idle < state_->queue.size() && workers_.size() < kMaxThreads) {
            Worker worker;
            worker.ended = std::make_shared<std::atomic<bool>>(false);
            try {
                worker.thread = std::thread(&ResolverPool::Work, state_, worker.ended);
                workers_.push_back(std::move(worker));
            } catch (const std::system_error&) {
                // No thread now: the queue waits for one that exists, or the waiter for its limit.
                if (workers_.empty()) {
                    state_->queue.pop_back();
                    throw EIdSocketError(EAGAIN);
                }
            }
        }
        state_->wake.notify_one();
    }

    ~ResolverPool() {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
        state_->wake.notify_all();
        // Idle threads end at once. One still inside the system's look-up cannot be interrupted;
        // the process is ending, so after a short grace it is left to finish (or to the exit) on
        // its own, holding only the shared state.
        state_->ended.wait_for(lock, std::chrono::seconds(1), [this] { return state_->running == 0; });
        lock.unlock();
        for (Worker& worker : workers_) {
            if (worker.ended->load())
                worker.thread.join();
            else
                worker.thread.detach();
        }
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        std::deque<std::shared_ptr<LookupJob>> queue;
        size_t idle = 0;
        size_t running = 0;
        bool stopping = false;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    static void Work(std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> ended) {
        std::unique_lock lock(state->mutex);
        ++state->running;
        for (;;) {
            ++state->idle;
            state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            --state->idle;
            if (state->stopping) break;
            std::shared_ptr<LookupJob> job = std::move(state->queue.front());
            state->queue.pop_front();
            if (job->abandoned) continue;
            lock.unlock();
            Answer(*job);
            job.reset();
            lock.lock();
        }
        --state->running;
        ended->store(true);
        state->ended.notify_all();
    }

    static void Answer(LookupJob& job) {
        try {
            job.addresses = job.resolver->Resolve(job.host, job.port);
            if (job.addresses.empty()) throw EIdResolveError(job.host, "no address");
        } catch (...) {
            job.failure = std::current_exception();
        }
        job.answered.store(true, std::memory_order_release);
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(job.answeredEvent.Get(), &one, sizeof one);
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<Worker> workers_;  // guarded by state_->mutex
};

}  // namespace

void SetHostResolver(std::shared_ptr<IIdHostResolver> resolver) {
    std::lock_guard lock(gResolverMutex);
    gResolver = std::move(resolver);
}

std::shared_ptr<IIdHostResolver> CurrentHostResolver() {
    std::lock_guard lock(gResolverMutex);
    if (!gResolver) gResolver = std::make_shared<TIdSystemResolver>();
    return gResolver;
}

TIdAddressList ResolveHost(const std::string& host, uint16_t port, int timeoutMs) {
    if (std::optional<TIdAddress> literal = TIdAddress::FromLiteral(host, port)) return {*literal};

    auto job = std::make_shared<LookupJob>();
    job->host = host;
    job->port = port;
    job->resolver = CurrentHostResolver();
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) throw EIdSocketError(errno);
    job->answeredEvent = Socket(event);

    // Whatever ends the wait (answer, time-out, stop), the look-up is no longer ours to wait for.
    struct Abandon {
        LookupJob& job;
        ~Abandon() { job.abandoned = true; }
    } abandon{*job};
    ResolverPool::Instance().Submit(job);
    if (!WaitForSocket(job->answeredEvent.Get(), POLLIN, timeoutMs < 0 ? -1 : timeoutMs) ||
        !job->answered.load(std::memory_order_acquire))
        throw EIdResolveTimeout(host);
    if (job->failure) std::rethrow_exception(job->failure);
    return std::move(job->addresses);
}
