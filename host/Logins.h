#pragma once
// Optional logins for both proxy services: user names with salted password hashes. A password is
// never kept or written in clear: only its PBKDF2-HMAC-SHA256 hash, in the form
//   pbkdf2-sha256$ITERATIONS$SALT$HASH   (salt and hash in lower-case hexadecimal)
// which `proxyd --hash-password` prints and a users file holds as "name:hash" lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/Exceptions.h"

// A text that is not a password hash of the form above.
class EInvalidPasswordHash : public EIdException {
  public:
    EInvalidPasswordHash()
        : EIdException("Not a password hash of the form pbkdf2-sha256$ITERATIONS$SALT$HASH.") {}
};

// A user name that cannot log in (empty, or holding ":" or a control character).
class EInvalidUserName : public EIdException {
  public:
    EInvalidUserName()
        : EIdException("A user name must not be empty and must not hold \":\" or control characters.") {}
};

// A line of a users file that is not "name:hash".
class EInvalidUsersLine : public EIdException {
  public:
    explicit EInvalidUsersLine(size_t line)
        : EIdException("Line " + std::to_string(line) + " of the users file is not name:hash.") {}
};

// The hashing failed inside OpenSSL.
class EPasswordHashFailed : public EIdException {
  public:
    EPasswordHashFailed() : EIdException("The password could not be hashed (OpenSSL PBKDF2).") {}
};

class TLogins {
  public:
    static constexpr int kDefaultIterations = 100000;
    static constexpr size_t kSaltBytes = 16;
    static constexpr size_t kHashBytes = 32;

    // The hash of `password` with a new random salt.
    static std::string HashPassword(std::string_view password, int iterations = kDefaultIterations);
    // The hash with a given salt (for tests and for checking).
    static std::string HashPassword(std::string_view password, const std::vector<uint8_t>& salt,
                                    int iterations);

    // Logins are required once enabled, also while no user is known (then nobody gets in).
    bool Enabled() const { return enabled_; }
    void Enable() { enabled_ = true; }
    size_t Count() const { return users_.size(); }

    // Adds (or replaces) a user with a hash of the form above; enables logins. Raises
    // EInvalidUserName or EInvalidPasswordHash.
    void Add(const std::string& name, const std::string& hash);
    // Adds a user by password (hashed here, the clear text is not kept).
    void AddPassword(const std::string& name, std::string_view password, int iterations = kDefaultIterations);
    // "name:hash" lines; blank lines and lines starting with "#" are skipped. Raises
    // EInvalidUsersLine, naming the first bad line (its text is not repeated: it may hold a secret).
    void AddUsersFile(std::string_view text);

    // Whether `name` and `password` are a known login. Compared in constant time against the stored
    // hash; an unknown name costs the same work as a known one. Logins that passed are remembered
    // (as a keyed digest, never in clear) so that a client that logs in for every connection does
    // not pay the full hashing each time.
    bool Verify(std::string_view name, std::string_view password) const;

  private:
    struct User {
        std::string name;
        int iterations = 0;
        std::vector<uint8_t> salt;
        std::vector<uint8_t> hash;
    };
    struct VerifiedCache {
        std::array<uint8_t, 32> key{};
        std::mutex mutex;
        std::unordered_set<std::string> digests;
    };
    static User ParseHash(const std::string& name, const std::string& hash);
    std::string CacheDigest(std::string_view name, std::string_view password) const;

    std::vector<User> users_;
    bool enabled_ = false;
    std::shared_ptr<VerifiedCache> cache_ = NewCache();
    static std::shared_ptr<VerifiedCache> NewCache();
};
