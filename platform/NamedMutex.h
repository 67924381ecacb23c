#pragma once
// The stand-in for a named mutex created at start-up and held until the process ends: a lock file
// of that name in the user's runtime folder ($XDG_RUNTIME_DIR, else the temporary folder) on which
// the process holds an exclusive flock. The program never tests it; other tools (an installer, an
// updater) can ask whether an instance runs by trying the same lock.

#include <string>

namespace platform {

// The folder that holds the lock files, without a trailing "/".
std::string NamedMutexFolder();

class TNamedMutex {
  public:
    // Opens (creating when missing) the lock file for `name` and tries to take the lock without
    // waiting. Never raises: a lock that cannot be had (another instance holds it, or the folder
    // cannot be written) leaves Owned() false and the program runs all the same.
    explicit TNamedMutex(const std::string& name);
    ~TNamedMutex();
    TNamedMutex(const TNamedMutex&) = delete;
    TNamedMutex& operator=(const TNamedMutex&) = delete;

    const std::string& FileName() const { return path_; }
    // True while this object holds the lock.
    bool Owned() const { return owned_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace platform
