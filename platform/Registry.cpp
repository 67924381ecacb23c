/*
 * Stores registry keys as sections of an INI file. Reads load the whole file without a lock,
 * because writes replace it by rename. Each change creates the folders, takes an exclusive flock
 * on the folder, reloads the file, edits it and writes it back before the lock goes. Between calls
 * the object keeps only the store path and the current key path.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

namespace platform {

namespace {

// "/a/b/c.ini" gives "/a/b", "/c.ini" gives "/" and "c.ini" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates `folder` and its missing parents (mode 0700). Raises EFCreateError.
void CreateFolders(const std::string& folder, const std::string& forFile) {
    // The recursion stops at the first folder that exists. EEXIST is accepted because another
    // process may create the folder between the check and mkdir.
    if (folder.empty() || DirectoryExists(folder)) return;
    CreateFolders(FolderOf(folder), forFile);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw EFCreateError(forFile, errno);
}

// An exclusive lock on the store's folder for one read-modify-write.
class FolderLock {
  public:
    // The folder is locked, not the file. WriteFileAtomically renames a new file over the old one,
    // so a lock on the file would stay on the replaced inode.
    FolderLock(const std::string& folder, const std::string& forFile)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) throw EFCreateError(forFile, errno);
        // A signal interrupting the wait retries it; any other error closes the folder and raises.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                throw EFCreateError(forFile, error);
            }
        }
    }
    ~FolderLock() { ::close(fd_); }  // closing releases the lock
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

// Loads the store; a store that is not valid UTF-8 counts as empty, so the next write repairs it.
TMemIniFile LoadStore(const std::string& path) {
    TMemIniFile file(path);
    try {
        file.Load();
    } catch (const EIniInvalidText&) {
        // Replaces the half-loaded object with an empty one bound to the same path.
        file = TMemIniFile(path);
    }
    return file;
}

}  // namespace

std::string DefaultUserRegistryFile() {
    std::string config = UserConfigFolder();
    if (config.empty()) config = "/tmp";
    return config + "/user-registry/HKEY_CURRENT_USER.ini";
}

TRegistry::TRegistry(std::string filePath) : filePath_(std::move(filePath)) {}

std::string TRegistry::NormalizeKeyPath(const std::string& keyPath) {
    std::string result;
    for (char c : keyPath) {
        // A backslash is dropped at the start or after another one, and a final one is removed:
        // "\SOFTWARE\\Vendor\" becomes "SOFTWARE\Vendor".
        if (c == '\\' && (result.empty() || result.back() == '\\')) continue;
        result += c;
    }
    if (!result.empty() && result.back() == '\\') result.pop_back();
    return result;
}

bool TRegistry::OpenKey(const std::string& keyPath, bool canCreate) {
    currentKey_.clear();
    const std::string key = NormalizeKeyPath(keyPath);
    if (key.empty()) throw EIniInvalidEntry(keyPath);
    // An unlocked read answers the common case of an existing key without writing.
    if (LoadStore(filePath_).Document().SectionExists(key)) {
        currentKey_ = key;
        return true;
    }
    if (!canCreate) return false;

    const std::string folder = FolderOf(filePath_);
    CreateFolders(folder, filePath_);
    FolderLock lock(folder, filePath_);
    TMemIniFile file = LoadStore(filePath_);
    // Checked again under the lock, since another process may have added the key after the first
    // read.
    if (!file.Document().SectionExists(key)) {
        file.Document().AddSection(key);
        file.UpdateFile();
    }
    currentKey_ = key;
    return true;
}

std::optional<std::string> TRegistry::ReadString(const std::string& name) const {
    if (currentKey_.empty()) return std::nullopt;
    try {
        return LoadStore(filePath_).Document().Read(currentKey_, name);
    } catch (const EIdException&) {
        return std::nullopt;
    }
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    if (currentKey_.empty()) throw ERegistryNoKey();
    const std::string folder = FolderOf(filePath_);
    CreateFolders(folder, filePath_);
    FolderLock lock(folder, filePath_);
    // Reloading under the lock keeps values that other writers stored since this object last read
    // the file.
    TMemIniFile file = LoadStore(filePath_);
    file.WriteString(currentKey_, name, value);
    file.UpdateFile();
}

}  // namespace platform
