/*
 * Tests of ResolveHost: address literals, the system resolver, many look-ups at once, and a waiter
 * that gives up on time. Apart from the system-resolver test, each installs a ScopedTestResolver
 * that answers mapped names or hangs a name until released. Started() counts the look-ups that
 * reached it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TestResolver.h"
#include "runtime/Resolver.h"

using testing_resolver::ScopedTestResolver;

TEST(Resolver, LiteralsAnswerAtOnceInTheirOwnFamily) {
    ScopedTestResolver resolver;
    struct Case {
        const char* host;
        TIdIPVersion family;
        const char* ip;
    } cases[] = {
        {"127.0.0.1", Id_IPv4, "127.0.0.1"},
        {"::1", Id_IPv6, "::1"},
        {"2001:DB8:0:0:0:0:0:1", Id_IPv6, "2001:db8::1"},  // brought to canonical form
        {"::ffff:10.0.0.1", Id_IPv6, "10.0.0.1"},          // an IPv4-mapped address stays IPv6
    };
    for (const Case& c : cases) {
        const TIdAddressList addresses = ResolveHost(c.host, 8080);
        ASSERT_EQ(addresses.size(), 1u) << c.host;
        EXPECT_EQ(addresses[0].IPVersion(), c.family) << c.host;
        EXPECT_EQ(addresses[0].IP(), c.ip) << c.host;
        EXPECT_EQ(addresses[0].Port(), 8080) << c.host;
    }
    // Zero starts proves the literals never reached the installed resolver.
    EXPECT_EQ(resolver->Started(), 0u);
}

// With no ScopedTestResolver in place, the system's resolver answers.
TEST(Resolver, SystemResolverAnswersNamesAndRefusesUnknownOnes) {
    const TIdAddressList addresses = ResolveHost("localhost", 80, 10000);
    ASSERT_FALSE(addresses.empty());
    for (const TIdAddress& address : addresses) EXPECT_EQ(address.Port(), 80);
    // Names under .invalid are reserved never to resolve.
    EXPECT_THROW(ResolveHost("no-such-host.invalid", 80, 10000), EIdResolveError);
}

TEST(Resolver, ManyLookUpsAtOnceAllAnswer) {
    ScopedTestResolver resolver;
    resolver->Map("a.test", {{"::1"}, {"127.0.0.1"}});
    std::vector<std::thread> threads;
    std::vector<int> answers(40, 0);
    for (size_t i = 0; i < answers.size(); ++i) {
        // Each thread captures its own i and writes only answers[i], so the shared vector needs no
        // lock.
        threads.emplace_back([&, i] { answers[i] = static_cast<int>(ResolveHost("a.test", 443).size()); });
    }
    for (std::thread& thread : threads) thread.join();
    // Every look-up gets both mapped addresses, ::1 and 127.0.0.1.
    for (int answer : answers) EXPECT_EQ(answer, 2);
}

TEST(Resolver, AWaiterThatGivesUpLeavesTheLookUpToFinishOnItsOwn) {
    ScopedTestResolver resolver;
    resolver->Hang("slow.test");
    try {
        ResolveHost("slow.test", 80, 100);
        ADD_FAILURE() << "answered";
    } catch (const EIdResolveTimeout& e) {
        EXPECT_STREQ(e.what(), "Looking up host \"slow.test\" timed out.");
    }
    // The hung look-up still blocks after the timeout; Release ends it with an error no caller
    // receives.
    resolver->Release();
    EXPECT_TRUE(resolver->WaitForAllReturned());
    // The pool is free again for the next look-up.
    resolver->Map("next.test", {{"127.0.0.1"}});
    EXPECT_EQ(ResolveHost("next.test", 80, 10000).size(), 1u);
}
