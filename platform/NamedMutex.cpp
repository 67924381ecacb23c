#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::string NamedMutexFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return runtime;
    const char* temp = std::getenv("TMPDIR");
    if (temp != nullptr && temp[0] == '/') return temp;
    return "/tmp";
}

namespace {
// A name is one path component: every "/" becomes "_".
std::string FileNameFor(const std::string& name) {
    std::string file = name;
    for (char& c : file) {
        if (c == '/') c = '_';
    }
    return file + ".lock";
}
}  // namespace

TNamedMutex::TNamedMutex(const std::string& name) : path_(NamedMutexFolder() + "/" + FileNameFor(name)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) owned_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

TNamedMutex::~TNamedMutex() {
    // Closing the descriptor releases the lock; the file stays so that a waiting locker keeps
    // the same inode.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
