#include "host/Logins.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kMaxCachedLogins = 1024;

std::string Hex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0xF]);
    }
    return text;
}

bool FromHex(std::string_view text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t value = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (error != std::errc() || end != text.data() + i + 2) return false;
        bytes.push_back(value);
    }
    return true;
}

std::vector<uint8_t> Pbkdf2(std::string_view password, const std::vector<uint8_t>& salt, int iterations,
                            size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) throw EPasswordHashFailed();
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                      &EVP_KDF_CTX_free);
    if (!context) throw EPasswordHashFailed();
    char digest[] = "SHA256";
    auto rounds = static_cast<unsigned int>(iterations);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> key(length);
    if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) throw EPasswordHashFailed();
    return key;
}

bool ValidName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<TLogins::VerifiedCache> TLogins::NewCache() {
    auto cache = std::make_shared<VerifiedCache>();
    if (RAND_bytes(cache->key.data(), static_cast<int>(cache->key.size())) != 1) throw EPasswordHashFailed();
    return cache;
}

std::string TLogins::HashPassword(std::string_view password, int iterations) {
    std::vector<uint8_t> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw EPasswordHashFailed();
    return HashPassword(password, salt, iterations);
}

std::string TLogins::HashPassword(std::string_view password, const std::vector<uint8_t>& salt,
                                  int iterations) {
    if (iterations < 1 || salt.empty()) throw EInvalidPasswordHash();
    const std::vector<uint8_t> hash = Pbkdf2(password, salt, iterations, kHashBytes);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(salt.data(), salt.size()) +
           "$" + Hex(hash.data(), hash.size());
}

TLogins::User TLogins::ParseHash(const std::string& name, const std::string& hash) {
    if (!ValidName(name)) throw EInvalidUserName();
    // scheme $ iterations $ salt $ hash
    std::vector<std::string_view> parts;
    std::string_view rest = hash;
    for (size_t at; (at = rest.find('$')) != std::string_view::npos; rest.remove_prefix(at + 1))
        parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    User user;
    user.name = name;
    if (parts.size() != 4 || parts[0] != kScheme) throw EInvalidPasswordHash();
    const auto [end, error] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), user.iterations);
    if (error != std::errc() || end != parts[1].data() + parts[1].size() || user.iterations < 1)
        throw EInvalidPasswordHash();
    if (!FromHex(parts[2], user.salt) || user.salt.empty() || !FromHex(parts[3], user.hash) ||
        user.hash.size() != kHashBytes)
        throw EInvalidPasswordHash();
    return user;
}

void TLogins::Add(const std::string& name, const std::string& hash) {
    User user = ParseHash(name, hash);
    enabled_ = true;
    cache_ = NewCache();  // what was verified against the old list says nothing about the new one
    for (User& existing : users_) {
        if (existing.name == user.name) {
            existing = std::move(user);
            return;
        }
    }
    users_.push_back(std::move(user));
}

void TLogins::AddPassword(const std::string& name, std::string_view password, int iterations) {
    if (!ValidName(name)) throw EInvalidUserName();
    Add(name, HashPassword(password, iterations));
}

void TLogins::AddUsersFile(std::string_view text) {
    enabled_ = true;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) throw EInvalidUsersLine(number);
        try {
            Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        } catch (const EInvalidUserName&) {
            throw EInvalidUsersLine(number);
        } catch (const EInvalidPasswordHash&) {
            throw EInvalidUsersLine(number);
        }
    }
}

std::string TLogins::CacheDigest(std::string_view name, std::string_view password) const {
    std::string message(name);
    message.push_back('\0');
    message.append(password);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), cache_->key.data(), static_cast<int>(cache_->key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
             &length) == nullptr)
        throw EPasswordHashFailed();
    OPENSSL_cleanse(message.data(), message.size());
    return std::string(reinterpret_cast<const char*>(digest), length);
}

bool TLogins::Verify(std::string_view name, std::string_view password) const {
    const User* user = nullptr;
    for (const User& candidate : users_) {
        if (candidate.name == name) user = &candidate;
    }
    const std::string digest = CacheDigest(name, password);
    if (user != nullptr) {
        std::lock_guard lock(cache_->mutex);
        if (cache_->digests.contains(digest)) return true;
    }
    // An unknown name is checked against a stand-in with the same cost, so the time taken does not
    // tell which names exist.
    static const User standIn = [] {
        User u;
        u.iterations = kDefaultIterations;
        u.salt.assign(kSaltBytes, 0);
        u.hash.assign(kHashBytes, 0);
        return u;
    }();
    const User& against = user != nullptr ? *user : standIn;
    const std::vector<uint8_t> hash = Pbkdf2(password, against.salt, against.iterations, against.hash.size());
    const bool match = CRYPTO_memcmp(hash.data(), against.hash.data(), hash.size()) == 0 && user != nullptr;
    if (match) {
        std::lock_guard lock(cache_->mutex);
        if (cache_->digests.size() >= kMaxCachedLogins) cache_->digests.clear();
        cache_->digests.insert(digest);
    }
    return match;
}
