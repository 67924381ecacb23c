#pragma once
// A resolver of the test's own, put in place of the system's for a scope: names map to fixed
// addresses (each with the port asked for, or a port of its own), and a name can be made to hang
// until the test lets it go.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/Resolver.h"

namespace testing_resolver {

// Whether this machine has the IPv6 loopback address (a container may have IPv6 switched off).
inline bool IPv6LoopbackAvailable() {
    Socket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    return probe.Valid() && MakeSockAddr("::1", 0, Id_IPv6, address, length) &&
           ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
}
#define SKIP_WITHOUT_IPV6_LOOPBACK() \
    if (!testing_resolver::IPv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here"

class TestResolver : public IIdHostResolver {
  public:
    struct Entry {
        std::string ip;
        uint16_t port = 0;  // 0: the port asked for
    };

    void Map(const std::string& name, std::vector<Entry> entries) {
        std::lock_guard lock(mutex_);
        names_[name] = std::move(entries);
    }
    // Look-ups of `name` block until Release().
    void Hang(const std::string& name) {
        std::lock_guard lock(mutex_);
        hanging_.push_back(name);
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Waits until `count` look-ups are blocked in a hanging name; false when that does not happen.
    bool WaitForHanging(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_ >= count; });
    }
    // Waits until every look-up that started has returned; false when that does not happen.
    bool WaitForAllReturned() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ == returned_; });
    }
    size_t Started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    TIdAddressList Resolve(const std::string& host, uint16_t port) override {
        std::unique_lock lock(mutex_);
        ++started_;
        struct Returned {
            TestResolver& r;
            ~Returned() {
                ++r.returned_;
                r.changed_.notify_all();
            }
        } returned{*this};
        if (std::find(hanging_.begin(), hanging_.end(), host) != hanging_.end()) {
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            --blocked_;
            throw EIdResolveError(host, "released by the test");
        }
        const auto found = names_.find(host);
        if (found == names_.end()) throw EIdResolveError(host, "unknown to the test resolver");
        TIdAddressList addresses;
        for (const Entry& entry : found->second)
            addresses.push_back(*TIdAddress::FromLiteral(entry.ip, entry.port != 0 ? entry.port : port));
        return addresses;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<Entry>> names_;
    std::vector<std::string> hanging_;
    bool released_ = false;
    size_t blocked_ = 0;
    size_t started_ = 0;
    size_t returned_ = 0;
};

// The test resolver in place for the life of this object; hanging look-ups are let go at its end.
class ScopedTestResolver {
  public:
    ScopedTestResolver() { SetHostResolver(resolver_); }
    ~ScopedTestResolver() {
        resolver_->Release();
        resolver_->WaitForAllReturned();
        SetHostResolver(nullptr);
    }
    ScopedTestResolver(const ScopedTestResolver&) = delete;
    ScopedTestResolver& operator=(const ScopedTestResolver&) = delete;
    TestResolver* operator->() const { return resolver_.get(); }

  private:
    std::shared_ptr<TestResolver> resolver_ = std::make_shared<TestResolver>();
};

}  // namespace testing_resolver
