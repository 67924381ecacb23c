#include <gtest/gtest.h>

#include "host/AccessList.h"

namespace {

TEST(AccessListTest, DefaultAllowsLoopbackAndPrivateNetworksOnly) {
    const TClientAccessList list = TClientAccessList::Default();
    struct Case {
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},  // loopback
        {"10.1.2.3", true},
        {"192.168.178.20", true},
        {"169.254.1.1", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},  // the edges of 172.16.0.0/12
        {"172.15.255.255", false},
        {"172.32.0.0", false},
        {"8.8.8.8", false},
        {"11.0.0.1", false},
        {"192.169.0.1", false},
        {"::ffff:10.0.0.1", true},  // an IPv4-mapped address counts as IPv4
        {"::1", true},              // IPv6 loopback
        {"::2", false},
        {"fd12:3456::1", true},  // unique local, fc00::/7
        {"fc00::1", true},
        {"fe80::1", true},  // link-local, fe80::/10
        {"febf::1", true},
        {"fec0::1", false},
        {"2001:db8::1", false},
        {"::", false},
        {"", false},
        {"not-an-address", false},
        {"10.0.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.Allows(c.peer), c.allowed) << c.peer;
    }
}

TEST(AccessListTest, ParsesNetworksInCIDRForm) {
    struct Case {
        const char* text;
        const char* canonical;
        const char* allowedPeer;
        const char* refusedPeer;
    };
    const Case cases[] = {
        {"0.0.0.0/0", "0.0.0.0/0", "203.0.113.9", "::1"},
        {" 192.0.2.0/24 , 198.51.100.7", "192.0.2.0/24,198.51.100.7/32", "198.51.100.7", "198.51.100.8"},
        {"10.9.8.7/8", "10.0.0.0/8", "10.200.0.1", "11.0.0.1"},  // host bits are ignored
        {"192.0.2.128/25,", "192.0.2.128/25", "192.0.2.200", "192.0.2.127"},
        {"::1/128,fd00::/8", "::1/128,fd00::/8", "fd12::5", "fe80::1"},
        {"127.0.0.1/32", "127.0.0.1/32", "127.0.0.1", "127.0.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TClientAccessList list = TClientAccessList::Parse(c.text);
        EXPECT_EQ(list.ToString(), c.canonical);
        EXPECT_TRUE(list.Allows(c.allowedPeer));
        EXPECT_FALSE(list.Allows(c.refusedPeer));
    }
}

TEST(AccessListTest, RefusesMalformedLists) {
    const char* invalid[] = {
        "10.0.0.0/33", "10.0.0.0/",   "10.0.0.0/-1",
        "10.0.0.0/+8", "10.0.0.0/8x", "10.0.0/8",
        "256.0.0.0/8", "localhost",   "10.0.0.0/8;192.168.0.0/16",
        "::1/129",     "0x7f000001",
    };
    for (const char* text : invalid) {
        EXPECT_THROW(TClientAccessList::Parse(text), EInvalidClientNetwork) << text;
    }
    EXPECT_THROW(TClientAccessList::Parse(""), EEmptyClientList);
    EXPECT_THROW(TClientAccessList::Parse(" , "), EEmptyClientList);
}

}  // namespace
