#pragma once
// Options of the server TLS handler: protocol method and versions, mode, peer verification and the
// files a context may load.

#include <cstdint>
#include <initializer_list>
#include <string>

enum TIdSSLVersion { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2 };

enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };

enum TIdSSLVerifyModeItem { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };

// A small set type over an enumeration with at most 32 members.
template <typename E>
class TIdEnumSet {
  public:
    constexpr TIdEnumSet() = default;
    constexpr TIdEnumSet(std::initializer_list<E> items) {
        for (E item : items) Include(item);
    }
    constexpr bool Contains(E item) const { return (bits_ >> static_cast<unsigned>(item)) & 1u; }
    constexpr void Include(E item) { bits_ |= 1u << static_cast<unsigned>(item); }
    constexpr void Exclude(E item) { bits_ &= ~(1u << static_cast<unsigned>(item)); }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr int Count() const { return __builtin_popcount(bits_); }
    constexpr bool operator==(const TIdEnumSet&) const = default;

  private:
    uint32_t bits_ = 0;
};

using TIdSSLVersions = TIdEnumSet<TIdSSLVersion>;
using TIdSSLVerifyModeSet = TIdEnumSet<TIdSSLVerifyModeItem>;

// Every real protocol version (sslvSSLv23 only stands for "negotiate among these").
inline constexpr TIdSSLVersions kIdAllSSLVersions{sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2};

// `Method` and `SSLVersions` are kept consistent with each other: a single-version method means that
// version alone; sslvSSLv23 means every real version, and a set of several versions means sslvSSLv23.
class TIdSSLOptions {
  public:
    TIdSSLVersion Method() const { return method_; }
    void SetMethod(TIdSSLVersion value);
    const TIdSSLVersions& SSLVersions() const { return versions_; }
    void SetSSLVersions(TIdSSLVersions value);

    TIdSSLMode Mode = sslmUnassigned;
    TIdSSLVerifyModeSet VerifyMode;
    int VerifyDepth = 0;
    std::string VerifyDirs;
    std::string CipherList;
    std::string RootCertFile;
    std::string CertFile;
    std::string KeyFile;
    std::string DHParamsFile;

  private:
    TIdSSLVersion method_ = sslvTLSv1;
    TIdSSLVersions versions_{sslvTLSv1};
};
