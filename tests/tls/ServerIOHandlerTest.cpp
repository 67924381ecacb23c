/*
 * Exercises TIdServerIOHandlerSSLOpenSSL: each Init call builds a fresh OpenSSL server context
 * from SSLOptions, Shutdown drops it, and a failing Init throws EIdOpenSSLError while the previous
 * context stays current. KeyFiles writes a throwaway encrypted key and certificate for the
 * password-event tests. EchoService runs a TCP server through the handler to observe each accepted
 * connection's TLS handler and the context it holds. The last test shows a connection sharing
 * ownership of its context, so the context outlives Shutdown until that connection ends.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "runtime/TCPServer.h"
#include "tests/runtime/Loopback.h"
#include "tls/OpenSSLLibrary.h"
#include "tls/SSLExceptions.h"
#include "tls/ServerIOHandlerSSLOpenSSL.h"

namespace {

using testing_loopback::Peer;

// The handler as the host configures it: negotiate among every version.
std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> HostHandler() {
    // sslvSSLv23 asks for negotiation, which expands the version set to every version.
    auto handler = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
    handler->SSLOptions.SetMethod(sslvSSLv23);
    return handler;
}

TEST(ServerIOHandlerTest, InitBuildsANewServerContextEachTimeAndLoadsOpenSSLOnce) {
    auto handler = HostHandler();
    EXPECT_EQ(handler->SSLContext(), nullptr);
    handler->Init();
    const auto first = handler->SSLContext();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenSSLLibraryLoadCount(), 1);

    // A second Init replaces the context with a new SSL_CTX instead of reusing the first, and does
    // not load the library again.
    handler->Init();
    const auto second = handler->SSLContext();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->Handle(), second->Handle());
    EXPECT_EQ(OpenSSLLibraryLoadCount(), 1);

    // The copy of the options resolves the unassigned mode to server mode.
    EXPECT_EQ(second->Options().Mode, sslmServer);
    EXPECT_EQ(second->Options().Method(), sslvSSLv23);
    // Automatic retry on, and the default cipher list accepted.
    EXPECT_EQ(SSL_CTX_get_mode(second->Handle()) & SSL_MODE_AUTO_RETRY, SSL_MODE_AUTO_RETRY);
    EXPECT_NE(SSL_CTX_get_ciphers(second->Handle()), nullptr);

    handler->Shutdown();
    EXPECT_EQ(handler->SSLContext(), nullptr);
    handler->Shutdown();  // a second stop finds nothing to free
}

TEST(ServerIOHandlerTest, VersionOptionsFollowTheVersionSet) {
    struct Case {
        const char* name;
        TIdSSLVersions versions;
        uint64_t expectedOff;  // versions switched off
        uint64_t expectedOn;   // versions left on
    };
    // These are the three NO_TLS bits that can differ; for the host's set all of them must stay
    // clear.
    const uint64_t all = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;
    const Case cases[] = {
        {"every version (the host's options)", kIdAllSSLVersions, 0, all},
        {"TLS 1.1 and 1.2",
         {sslvTLSv1_1, sslvTLSv1_2},
         SSL_OP_NO_TLSv1,
         SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
        {"TLS 1.0 and 1.2", {sslvTLSv1, sslvTLSv1_2}, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIdServerIOHandlerSSLOpenSSL handler;
        handler.SSLOptions.SetSSLVersions(c.versions);
        handler.Init();
        const uint64_t options = SSL_CTX_get_options(handler.SSLContext()->Handle());
        // Together the two checks require every bit in expectedOff to be set and every bit in
        // expectedOn to be clear. For {TLSv1_1, TLSv1_2}, SSL_OP_NO_TLSv1 must be set while
        // NO_TLSv1_1 and NO_TLSv1_2 stay clear.
        EXPECT_EQ(options & c.expectedOff, c.expectedOff);
        EXPECT_EQ(options & c.expectedOn, 0u);
    }
}

TEST(ServerIOHandlerTest, ASingleVersionMethodSpeaksThatVersionOnly) {
    TIdServerIOHandlerSSLOpenSSL handler;
    handler.SSLOptions.SetMethod(sslvTLSv1_2);
    handler.Init();
    SSL_CTX* ctx = handler.SSLContext()->Handle();
    // A single-version method pins both ends of the protocol range to TLS 1.2.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
}

TEST(ServerIOHandlerTest, FailuresCarryTheirMessageAndKeepTheCurrentContext) {
    struct Case {
        const char* name;
        void (*configure)(TIdSSLOptions&);
        const char* message;
        bool openSSLSaysWhy;
    };
    const Case cases[] = {
        {"cipher list refused", [](TIdSSLOptions& o) { o.CipherList = "NO-SUCH-CIPHER"; },
         "SetCipher failed.", true},
        {"a version this OpenSSL lacks", [](TIdSSLOptions& o) { o.SetMethod(sslvSSLv2); },
         "Error getting SSL method.", false},
        {"missing certificate file", [](TIdSSLOptions& o) { o.CertFile = "/nonexistent/cert.pem"; },
         "Could not load certificate.", true},
        {"missing key file", [](TIdSSLOptions& o) { o.KeyFile = "/nonexistent/key.pem"; },
         "Could not load key, check password.", true},
        {"missing root certificate file", [](TIdSSLOptions& o) { o.RootCertFile = "/nonexistent/ca.pem"; },
         "Could not load root certificate.", true},
        {"missing DH parameters file", [](TIdSSLOptions& o) { o.DHParamsFile = "/nonexistent/dh.pem"; },
         "Could not load DH Params.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first builds a working context, then breaks one option, so the failing Init
        // can be compared against that context.
        auto handler = HostHandler();
        handler->Init();
        const auto before = handler->SSLContext();
        c.configure(handler->SSLOptions);
        try {
            handler->Init();
            // Reached only when Init did not throw; any exception type other than EIdOpenSSLError
            // escapes the catch and fails the test as well.
            ADD_FAILURE() << "Init succeeded";
        } catch (const EIdOpenSSLError& failure) {
            EXPECT_STREQ(failure.what(), c.message);
            // openSSLSaysWhy tells whether OpenSSL's own error text must be attached; the SSLv2
            // case expects none.
            EXPECT_EQ(!failure.OpenSSLErrors().empty(), c.openSSLSaysWhy) << failure.OpenSSLErrors();
        }
        // A failed Init must leave the earlier context current and empty OpenSSL's error queue, so
        // later calls see no stale errors.
        EXPECT_EQ(handler->SSLContext(), before);
        EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue was left with entries";
    }
}

// An encrypted private key and its self-signed certificate in a temporary folder.
class KeyFiles {
  public:
    // mkdtemp replaces the X's with a unique suffix, so each KeyFiles gets its own folder.
    explicit KeyFiles(const std::string& passPhrase) {
        char pattern[] = "/tmp/tls-test-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        if (!key || !cert) throw std::runtime_error("key generation failed");
        // Version field 2 means X.509 v3. The certificate is valid from now for 3600 seconds and
        // is self-signed: its issuer is its own subject name and it is signed with its own key.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509_sign(cert.get(), key.get(), EVP_sha256());

        std::unique_ptr<FILE, decltype(&std::fclose)> certOut(std::fopen(CertFile().c_str(), "w"),
                                                              std::fclose);
        std::unique_ptr<FILE, decltype(&std::fclose)> keyOut(std::fopen(KeyFile().c_str(), "w"), std::fclose);
        // The key is written PEM-encrypted with AES-256-CBC under passPhrase, so loading it needs
        // that exact phrase.
        if (!certOut || !keyOut || PEM_write_X509(certOut.get(), cert.get()) != 1 ||
            PEM_write_PrivateKey(keyOut.get(), key.get(), EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>(passPhrase.data()),
                                 static_cast<int>(passPhrase.size()), nullptr, nullptr) != 1) {
            throw std::runtime_error("writing the key files failed");
        }
    }
    // remove_all deletes the folder together with both files.
    ~KeyFiles() { std::filesystem::remove_all(folder_); }
    std::string CertFile() const { return folder_ + "/cert.pem"; }
    std::string KeyFile() const { return folder_ + "/key.pem"; }

  private:
    std::string folder_;
};

TEST(ServerIOHandlerTest, APrivateKeyIsUnlockedWithThePassPhraseTheEventsGive) {
    const std::string phrase = "mint_lemon_cactus";
    const KeyFiles files(phrase);
    struct Case {
        const char* name;
        const char* fromEx;     // nullptr: event unassigned
        const char* fromPlain;  // nullptr: event unassigned
        bool unlocks;
    };
    // The third and fourth cases fix the order: OnGetPasswordEx is asked first and its answer
    // wins, but an empty answer falls back to OnGetPassword. With neither event set, loading
    // fails.
    const Case cases[] = {
        {"plain event gives the phrase", nullptr, "mint_lemon_cactus", true},
        {"plain event gives a wrong phrase", nullptr, "wrong", false},
        {"extended event is asked first", "mint_lemon_cactus", "wrong", true},
        {"an empty answer falls back to the plain event", "", "mint_lemon_cactus", true},
        {"nobody answers", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIdServerIOHandlerSSLOpenSSL handler;
        handler.SSLOptions.SetMethod(sslvSSLv23);
        handler.SSLOptions.CertFile = files.CertFile();
        handler.SSLOptions.KeyFile = files.KeyFile();
        // The lambdas hold c by reference; the handler is destroyed at the end of the iteration,
        // while c still lives in cases.
        if (c.fromEx) handler.OnGetPasswordEx = [&c](std::string& p, bool) { p = c.fromEx; };
        if (c.fromPlain) handler.OnGetPassword = [&c](std::string& p) { p = c.fromPlain; };
        if (c.unlocks) {
            EXPECT_NO_THROW(handler.Init());
            EXPECT_NE(handler.SSLContext(), nullptr);
        } else {
            // A failed key load leaves no context, since there was none before.
            EXPECT_THROW(handler.Init(), EIdOSSLLoadingKeyError);
            EXPECT_EQ(handler.SSLContext(), nullptr);
        }
    }
}

// A plain echo service whose connections come from the TLS handler; records what each connection's
// handler looked like on the server side.
class EchoService {
  public:
    // The handler is set before SetActive, so every accepted connection gets its IO handler from
    // it.
    explicit EchoService(std::shared_ptr<TIdServerIOHandler> handler) {
        server_.Bindings.Add().IP = "127.0.0.1";
        server_.SetIOHandler(std::move(handler));
        server_.OnExecute = [this](TIdContext& context) {
            TIdTCPConnection& connection = context.Connection();
            {
                std::lock_guard lock(mutex_);
                // Records under the lock whether the connection's handler is a TLS one in
                // pass-through on the peer side, plus a weak reference to its context. The
                // reference is weak so the record never keeps the context alive.
                auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(connection.IOHandler());
                passThrough_ = tls != nullptr && tls->PassThrough() && tls->IsPeer();
                if (tls) context_ = tls->SSLContext();
            }
            // Waits for input only when none is buffered yet, then echoes whatever has arrived in
            // one write.
            if (connection.InputBufferIsEmpty()) connection.CheckForDataOnSource(-1);
            const std::string bytes = connection.ExtractInput(connection.InputBufferSize());
            connection.WriteRaw(bytes.data(), bytes.size());
        };
        server_.SetActive(true);
    }
    // Stopping in the destructor body ends OnExecute calls before mutex_ is destroyed.
    ~EchoService() { server_.SetActive(false); }

    uint16_t Port() { return server_.Bindings[0].Port; }
    void Stop() { server_.SetActive(false); }
    bool PassThrough() {
        std::lock_guard lock(mutex_);
        return passThrough_;
    }
    std::weak_ptr<const TIdSSLContext> Context() {
        std::lock_guard lock(mutex_);
        return context_;
    }

  private:
    TIdServer<TIdCustomTCPServer> server_;
    std::mutex mutex_;
    bool passThrough_ = false;
    std::weak_ptr<const TIdSSLContext> context_;
};

TEST(ServerIOHandlerTest, AcceptedClientsTalkPlainBytesInPassThrough) {
    auto handler = HostHandler();
    EchoService service(handler);
    Peer client = Peer::ConnectTo(service.Port());
    // A TLS ClientHello's first bytes are just bytes to a pass-through connection.
    const std::string hello("\x16\x03\x01\x00\x05hello\n", 11);
    client.Send(hello);
    EXPECT_EQ(client.ReceiveExactly(hello.size()), hello);
    EXPECT_TRUE(service.PassThrough());
    // The connection's context is the handler's current one.
    EXPECT_EQ(service.Context().lock(), handler->SSLContext());
}

TEST(ServerIOHandlerTest, AConnectionKeepsItsContextAliveAfterTheHandlerMovedOn) {
    auto handler = HostHandler();
    EchoService service(handler);
    Peer client = Peer::ConnectTo(service.Port());
    client.Send("x");
    ASSERT_EQ(client.ReceiveExactly(1), "x");
    // Taken after the echo, so OnExecute has already run and recorded the context.
    const std::weak_ptr<const TIdSSLContext> given = service.Context();
    ASSERT_FALSE(given.expired());

    // Another service starts (a new context) and then stops (frees the current one).
    handler->Init();
    // Init swapped in a new context, so the handler no longer refers to the connection's context.
    EXPECT_NE(handler->SSLContext(), given.lock());
    handler->Shutdown();
    EXPECT_FALSE(given.expired()) << "the connection still refers to its context";
    client.Send("y");
    EXPECT_EQ(client.ReceiveExactly(1), "y");

    // Both steps are needed: the server-side connection holds the context, and stopping the
    // service tears that connection down before the check.
    client.Close();
    service.Stop();
    EXPECT_TRUE(given.expired()) << "released with the last connection that held it";
}

}  // namespace
