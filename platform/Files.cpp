/*
 * Wraps POSIX calls for locating the program and the user's settings folder, testing and reading
 * files, and replacing a file in one step. FileDescriptor owns the descriptors, so each early
 * return or throw closes them. Failures give an empty or false result, except in
 * WriteFileAtomically, which throws EFCreateError.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Errors.h"

namespace platform {

namespace {

// Closes a descriptor on scope exit.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }
    // Closes now and reports the result (a failed close can mean lost data).
    int Close() {
        const int result = ::close(fd_);
        // Marking it closed keeps the destructor from closing the same number a second time.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

std::string HomeFolder() {
    // Only an absolute HOME is used. Otherwise the password database entry for the real user ID is
    // tried, and "" is the result when that fails too.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string ExecutablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        // readlink adds no terminating NUL and truncates silently. A result that fills the buffer
        // may have been cut, so the buffer doubles and the read repeats.
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

std::string ExecutableFolder() {
    const std::string path = ExecutablePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // "/usr/bin/app" gives "/usr/bin", "/app" gives "/", and a failed lookup gives "".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string UserConfigFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return WithoutTrailingSlashes(config);
    }
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    // A home of "/" gives "/.config" rather than "//.config".
    return WithoutTrailingSlashes(home) + (home == "/" ? ".config" : "/.config");
}

std::string IncludeTrailingPathDelimiter(std::string_view folder) {
    std::string result(folder);
    if (!result.empty() && result.back() != '/') result += '/';
    return result;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // An empty file gives an empty string, unlike the nullopt of a failed open or read.
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    return content;
}

void WriteFileAtomically(const std::string& path, std::string_view content) {
    mode_t mode = 0600;
    struct stat existing {};
    // The permission bits of the file being replaced are kept; a new file gets owner read and
    // write only.
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    // The temporary file sits next to the target, so the rename stays within one folder; mkostemp
    // replaces the six X's.
    std::string temporary = path + ".XXXXXX";
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.Get() < 0) throw EFCreateError(path, errno);

    // Removes the temporary file unless it has been renamed into place.
    struct TemporaryGuard {
        const std::string& name;
        bool keep = false;
        ~TemporaryGuard() {
            if (!keep) ::unlink(name.c_str());
        }
    } guard{temporary};

    const auto fail = [&](int error) { throw EFCreateError(path, error); };
    if (::fchmod(file.Get(), mode) != 0) fail(errno);
    for (size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::write(file.Get(), content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<size_t>(wrote);
    }
    // The content is flushed to disk and the close checked before the rename, so the new name is
    // put in place only after the data is stored.
    if (::fsync(file.Get()) != 0) fail(errno);
    if (file.Close() != 0) fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
    guard.keep = true;
}

}  // namespace platform
