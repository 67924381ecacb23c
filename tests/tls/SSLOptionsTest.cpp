/*
 * Checks how TIdSSLOptions couples its single Method with its version set. A fresh object holds
 * TLSv1 alone, setting either one rewrites the other, and sslvSSLv23 stands for negotiation rather
 * than a version kept in the set.
 */
#include <gtest/gtest.h>

#include "tls/SSLOptions.h"

namespace {

TEST(SSLOptionsTest, StartsWithTLSv1Alone) {
    TIdSSLOptions options;
    EXPECT_EQ(options.Method(), sslvTLSv1);
    EXPECT_EQ(options.SSLVersions(), TIdSSLVersions{sslvTLSv1});
    EXPECT_EQ(options.Mode, sslmUnassigned);
    EXPECT_TRUE(options.VerifyMode.Empty());
    EXPECT_EQ(options.VerifyDepth, 0);
}

TEST(SSLOptionsTest, SettingMethodSetsVersions) {
    struct Case {
        TIdSSLVersion method;
        TIdSSLVersions expected;
    };
    const Case cases[] = {
        {sslvSSLv23, kIdAllSSLVersions},  // negotiate: every real version
        {sslvTLSv1_2, {sslvTLSv1_2}},     // one version: that one alone
        {sslvSSLv2, {sslvSSLv2}},
        {sslvTLSv1, {sslvTLSv1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        TIdSSLOptions options;
        // A different set is stored first, so each case shows SetMethod replacing earlier versions
        // rather than just matching the default.
        options.SetSSLVersions({sslvTLSv1_1, sslvSSLv3});  // something else first
        options.SetMethod(c.method);
        EXPECT_EQ(options.Method(), c.method);
        EXPECT_EQ(options.SSLVersions(), c.expected);
    }
}

TEST(SSLOptionsTest, SettingVersionsSetsMethod) {
    struct Case {
        const char* name;
        TIdSSLVersions set;
        TIdSSLVersions expectedSet;
        TIdSSLVersion expectedMethod;
    };
    // In short: one version makes Method that version, several make it sslvSSLv23, and an empty
    // set or sslvSSLv23 alone expands to kIdAllSSLVersions.
    const Case cases[] = {
        {"single version", {sslvTLSv1_1}, {sslvTLSv1_1}, sslvTLSv1_1},
        {"several versions", {sslvTLSv1, sslvTLSv1_2}, {sslvTLSv1, sslvTLSv1_2}, sslvSSLv23},
        {"placeholder is dropped", {sslvSSLv23, sslvTLSv1_2}, {sslvTLSv1_2}, sslvTLSv1_2},
        {"placeholder alone means all", {sslvSSLv23}, kIdAllSSLVersions, sslvSSLv23},
        {"empty means all", {}, kIdAllSSLVersions, sslvSSLv23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIdSSLOptions options;
        options.SetSSLVersions(c.set);
        EXPECT_EQ(options.SSLVersions(), c.expectedSet);
        EXPECT_EQ(options.Method(), c.expectedMethod);
        // Whatever the input, sslvSSLv23 is never kept in the stored set.
        EXPECT_FALSE(options.SSLVersions().Contains(sslvSSLv23));
    }
}

}  // namespace
