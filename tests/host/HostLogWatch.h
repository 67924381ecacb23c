#pragma once
// Reading a service host's activity log from a test: wait for it to grow, list its lines.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/ServiceHost.h"

namespace testing_host {

// Wakes a waiting test whenever the log grows.
class LogWatcher : public ILogCountSink {
  public:
    void LogCountChanged() override {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    // Waits until `ready()` holds; the limit only keeps a broken build from hanging.
    template <typename Predicate>
    bool WaitUntil(Predicate ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), ready);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

inline std::vector<std::string> Lines(const TServiceHost& host) {
    std::vector<std::string> lines;
    for (size_t row = 0; row < host.Log().Count(); ++row) lines.push_back(host.Log().Record(row)->FLogLine);
    return lines;
}

inline size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace testing_host
