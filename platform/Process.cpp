/*
 * Starts a child with posix_spawn and does not wait for it. The file actions and attributes are
 * wrapped so they are destroyed on every path, including throws. The file actions close every
 * descriptor from 3 upward and may change the child's folder. The attributes reset signal handling
 * and may start a new session. Any nonzero error code from setup or from the spawn itself raises
 * EProcessStartError with that code.
 */
#include "platform/Process.h"

#include <signal.h>
#include <spawn.h>

#include "platform/Errors.h"

extern char** environ;

namespace platform {

namespace {

// Destroys the actions object even when a later step throws.
class SpawnFileActions {
  public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* Get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace

pid_t StartProcess(const std::string& path, const std::vector<std::string>& arguments,
                   const TStartOptions& options) {
    SpawnFileActions actions;
    // Listening sockets, lock files and the like stay with us even where they lack close-on-exec.
    int error = ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3);
    if (error == 0 && !options.WorkingFolder.empty()) {
        error = ::posix_spawn_file_actions_addchdir_np(actions.Get(), options.WorkingFolder.c_str());
    }
    // A failed file action raises before any process exists.
    if (error != 0) throw EProcessStartError(path, error);

    SpawnAttributes attributes;
    // The child starts with default signal handling and an empty signal mask, whatever ours are.
    sigset_t all, none;
    // With POSIX_SPAWN_SETSIGDEF, the full set makes the child reset the handler of every signal
    // to its default.
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.NewSession) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setsigdefault(attributes.Get(), &all);
    ::posix_spawnattr_setsigmask(attributes.Get(), &none);
    ::posix_spawnattr_setflags(attributes.Get(), flags);

    // posix_spawn takes non-const char pointers, so the path and arguments are copied. argv[0] is
    // the path itself and the list ends with null. The copies must stay alive until posix_spawn
    // returns.
    std::vector<char*> argv;
    std::string program = path;
    argv.push_back(program.data());
    std::vector<std::string> copies(arguments);
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = -1;
    // Passing environ gives the child our environment.
    error = ::posix_spawn(&child, path.c_str(), actions.Get(), attributes.Get(), argv.data(), environ);
    if (error != 0) throw EProcessStartError(path, error);
    return child;
}

}  // namespace platform
