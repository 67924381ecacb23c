#pragma once
// The per-user registry (HKEY_CURRENT_USER) on Linux: one INI file per user, one section per key
// path ("SOFTWARE\Vendor\Key"), values as text (REG_SZ). Every write reloads the file under an
// exclusive lock on its folder and replaces it atomically, so two programs writing at once lose
// nothing and a crash never leaves half a file. Key paths and value names are matched without
// regard to case.

#include <optional>
#include <string>

namespace platform {

// <user config folder>/user-registry/HKEY_CURRENT_USER.ini
std::string DefaultUserRegistryFile();

class TRegistry {
  public:
    explicit TRegistry(std::string filePath = DefaultUserRegistryFile());

    const std::string& FileName() const { return filePath_; }

    // Makes `keyPath` (backslash-separated) the current key. A missing key is created when
    // `canCreate` is set (answer true), else the answer is false and no key is current. Raises
    // EOSError or EFCreateError when the store cannot be read or written.
    bool OpenKey(const std::string& keyPath, bool canCreate);
    void CloseKey() { currentKey_.clear(); }
    const std::string& CurrentPath() const { return currentKey_; }

    // A value of the current key; nullopt when it (or the key) is missing or the store cannot be
    // read.
    std::optional<std::string> ReadString(const std::string& name) const;
    // Sets a value of the current key. Raises EOSError or EFCreateError when the store cannot be
    // written, EIniInvalidEntry for a name or value with a line break, ERegistryNoKey without a
    // current key.
    void WriteString(const std::string& name, const std::string& value);

    // Normalised form of a key path: no leading, trailing or doubled backslashes.
    static std::string NormalizeKeyPath(const std::string& keyPath);

  private:
    std::string filePath_;
    std::string currentKey_;
};

}  // namespace platform
