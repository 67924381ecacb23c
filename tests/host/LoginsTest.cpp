/*
 * Checks TLogins. Passwords are stored as salted PBKDF2-HMAC-SHA256 hashes in the form
 * scheme$iterations$salt$key. Verification needs the exact name and password, and a users file is
 * read as name:hash lines. Failures are checked by exception type and message, and no message may
 * repeat the offending line.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/Logins.h"

namespace {

// Few iterations keep the tests quick; the stored form carries the count, so they check alike.
constexpr int kQuick = 1000;

TEST(LoginsTest, HashIsSaltedAndNeverHoldsThePassword) {
    const std::string a = TLogins::HashPassword("s3cret", kQuick);
    const std::string b = TLogins::HashPassword("s3cret", kQuick);
    EXPECT_NE(a, b);  // a new salt each time
    EXPECT_TRUE(a.starts_with("pbkdf2-sha256$1000$")) << a;
    // The prefix is followed by 32 hex digits of salt, a '$' and 64 hex digits of key. With the
    // 19-character prefix that gives 19 + 32 + 1 + 64 = 116 characters.
    EXPECT_EQ(a.size(), std::string("pbkdf2-sha256$1000$").size() + 32 + 1 + 64);
    EXPECT_EQ(a.find("s3cret"), std::string::npos);
    // An empty password still yields a hash of full length.
    EXPECT_EQ(TLogins::HashPassword("", kQuick).size(), a.size());
}

TEST(LoginsTest, KnownVectorOfPbkdf2HmacSha256) {
    // RFC 7914, section 11: P = "passwd", S = "salt", c = 1 (first 32 bytes of the 64-byte key).
    const std::vector<uint8_t> salt = {'s', 'a', 'l', 't'};
    // The salt is given here, so the output is fixed. It appears in hex between the iteration
    // count and the key.
    EXPECT_EQ(TLogins::HashPassword("passwd", salt, 1),
              "pbkdf2-sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST(LoginsTest, VerifiesOnlyTheRightNameAndPassword) {
    TLogins logins;
    EXPECT_FALSE(logins.Enabled());
    logins.AddPassword("ann", "s3cret", kQuick);
    // Adding bob with the hash of the empty password makes an empty password the valid one for
    // him.
    logins.Add("bob", TLogins::HashPassword("", kQuick));
    EXPECT_TRUE(logins.Enabled());
    struct Case {
        const char* name;
        const char* password;
        bool valid;
    };
    // One changed letter, a missing letter or a trailing space fails. An unknown name fails, and
    // so does an empty name even with an empty password.
    const Case cases[] = {
        {"ann", "s3cret", true},   {"ann", "s3cret", true},  // the second time from the remembered digest
        {"ann", "S3cret", false},  {"ann", "s3cre", false},
        {"ann", "s3cret ", false}, {"Ann", "s3cret", false},  // names are compared exactly
        {"bob", "", true},         {"bob", "s3cret", false},
        {"eve", "s3cret", false},  {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ":" + c.password);
        EXPECT_EQ(logins.Verify(c.name, c.password), c.valid);
    }
}

TEST(LoginsTest, EnabledWithoutUsersLetsNobodyIn) {
    TLogins logins;
    // Enabled with no users added, so every Verify call must fail.
    logins.Enable();
    EXPECT_TRUE(logins.Enabled());
    EXPECT_FALSE(logins.Verify("", ""));
}

TEST(LoginsTest, UsersFileLinesAndTheirFailures) {
    const std::string hash = TLogins::HashPassword("pw", kQuick);
    TLogins logins;
    // '#' lines, blank lines, whitespace-only lines and CRLF ends are skipped, which leaves a
    // count of 2. Leading spaces stay in the name, so the second user is " bob".
    logins.AddUsersFile("# users\r\n\nann:" + hash + "\r\n  \n bob:" + hash + "\n");
    EXPECT_EQ(logins.Count(), 2u);
    EXPECT_TRUE(logins.Verify("ann", "pw"));
    EXPECT_TRUE(logins.Verify(" bob", "pw"));  // the name is everything before the ":"

    struct Case {
        const char* comment;
        std::string text;
        std::string message;
    };
    // Each text must throw EInvalidUsersLine that names only the line number, counting from 1. The
    // first case shows counting goes on past a valid line. A wrong scheme, a key shorter than 64
    // hex digits and zero iterations are all refused just like a missing colon.
    const Case cases[] = {
        {"no colon", "ann:" + hash + "\nplain-secret\n", "Line 2 of the users file is not name:hash."},
        {"a password where the hash goes", "ann:hunter2\n", "Line 1 of the users file is not name:hash."},
        {"empty name", ":" + hash, "Line 1 of the users file is not name:hash."},
        {"wrong scheme", "ann:md5$1$00$00", "Line 1 of the users file is not name:hash."},
        {"short hash", "ann:pbkdf2-sha256$1$00$00", "Line 1 of the users file is not name:hash."},
        {"no iterations", "ann:pbkdf2-sha256$0$00$" + std::string(64, '0'),
         "Line 1 of the users file is not name:hash."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        TLogins bad;
        try {
            bad.AddUsersFile(c.text);
            // ADD_FAILURE records the failure and lets the loop go on to the next case, where FAIL
            // would end the test.
            ADD_FAILURE() << "accepted";
        } catch (const EInvalidUsersLine& failure) {
            EXPECT_EQ(failure.what(), c.message);  // never the line's text: it may be a password
        }
    }
}

TEST(LoginsTest, NamesThatCannotLogIn) {
    TLogins logins;
    // An empty name, a name holding the ':' that separates name from hash, and a name holding a
    // tab are all refused.
    for (const char* name : {"", "a:b", "tab\there"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(logins.AddPassword(name, "pw", kQuick), EInvalidUserName);
    }
    // "zz" is not hex, so this stored form is refused as a hash and not as a name.
    EXPECT_THROW(logins.Add("ann", "pbkdf2-sha256$10$zz$" + std::string(64, '0')), EInvalidPasswordHash);
}

}  // namespace
