/*
 * Checks the two text transforms used for log lines. MaskLogSecrets replaces URL passwords and
 * Authorization credentials with ***, and EscapeControlCharacters writes control bytes as
 * backslash-x plus two hex digits. Both tests are table-driven, and each row pairs an input with
 * its exact output.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/LogText.h"

namespace {

TEST(LogTextTest, SecretsAreMaskedInLoggedLines) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // A password runs from the colon after the name to the last '@' before the path, so "p@ss:w"
    // is masked whole while the '@' in the query stays. Every URL in a line is masked. Header
    // names match without regard to case but must be exact. A scheme word such as Basic is kept,
    // and without one the whole value is masked.
    const Case cases[] = {
        {"GET http://ann:s3cret@h/x HTTP/1.1", "GET http://ann:***@h/x HTTP/1.1"},
        {"GET http://ann:s3cret@h:8080 HTTP/1.1", "GET http://ann:***@h:8080 HTTP/1.1"},
        {"POST https://ann:p@ss:w@h/?q=a@b HTTP/1.1", "POST https://ann:***@h/?q=a@b HTTP/1.1"},
        {"GET http://ann@h/ HTTP/1.1", "GET http://ann@h/ HTTP/1.1"},    // no password, nothing to hide
        {"GET http://h/a:b@c HTTP/1.1", "GET http://h/a:b@c HTTP/1.1"},  // in the path, not userinfo
        {"GET http://a:1@h/ http://b:2@g/", "GET http://a:***@h/ http://b:***@g/"},
        {"GET http://:s3cret@h/ HTTP/1.1", "GET http://:***@h/ HTTP/1.1"},
        {"CONNECT h:443 HTTP/1.1", "CONNECT h:443 HTTP/1.1"},
        {"Proxy-Authorization: Basic YW5uOnMzY3JldA==", "Proxy-Authorization: Basic ***"},
        {"proxy-authorization:basic YW5u", "proxy-authorization:basic ***"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
        {"Proxy-Authorization: YW5uOnMzY3JldA==", "Proxy-Authorization: ***"},
        {"X-Authorization: keep", "X-Authorization: keep"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskLogSecrets(c.line), c.logged) << c.line;
    }
}

TEST(LogTextTest, ControlCharactersAreWrittenEscaped) {
    struct Case {
        std::string line;
        std::string printed;
    };
    // Control bytes including NUL, CR, LF and DEL become upper-case hex escapes, and a backslash
    // is doubled. Bytes above 0x7F pass through unchanged.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
        {"a\rforged line", "a\\x0Dforged line"},
        {"a\nb\tc", "a\\x0Ab\\x09c"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7F"},
        {"back\\x1B", "back\\\\x1B"},                              // a backslash cannot fake an escape
        {"caf\xc3\xa9 \xef\xbf\xbd", "caf\xc3\xa9 \xef\xbf\xbd"},  // UTF-8 text stays
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeControlCharacters(c.line), c.printed);
    }
}

}  // namespace
