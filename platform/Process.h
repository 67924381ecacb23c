#pragma once
// Starting programs: a new instance of ourselves, or a shell script, without waiting for them.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct TStartOptions {
    std::string WorkingFolder;  // empty: the caller's current folder
    bool NewSession = false;    // detach from our session and terminal (setsid)
};

// Starts `path` with `arguments` (argv[1] onwards) and our environment. The child inherits no
// descriptor but standard input, output and error. Returns the child's process id; the caller
// may wait for it or leave it running. Raises EProcessStartError.
pid_t StartProcess(const std::string& path, const std::vector<std::string>& arguments,
                   const TStartOptions& options = {});

}  // namespace platform
