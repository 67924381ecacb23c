// Header lookup, URL splitting, numeric replies and parameter splitting: no sockets involved.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "httpproxy/CommandHandlers.h"
#include "httpproxy/HTTPProxyExceptions.h"
#include "httpproxy/HTTPProxyServer.h"
#include "httpproxy/HeaderList.h"
#include "httpproxy/ReplyRFC.h"
#include "httpproxy/TextUtil.h"
#include "httpproxy/URI.h"

namespace {

TIdHeaderList MakeHeaders(const std::vector<std::string>& lines) {
    TIdHeaderList headers;
    for (const auto& line : lines) headers.Add(line);
    return headers;
}

struct HeaderCase {
    const char* comment;
    std::vector<std::string> lines;
    const char* name;
    int index;
    const char* value;
};

TEST(HttpHeaderList, Lookup) {
    const HeaderCase cases[] = {
        {"plain", {"Host: h", "Content-Length: 5"}, "Content-Length", 1, "5"},
        {"name compared without case", {"content-length: 3"}, "Content-Length", 0, "3"},
        {"first match wins", {"content-length: 7", "X: y", "Content-Length: 9"}, "Content-Length", 0, "7"},
        {"absent", {"Host: h"}, "Content-Length", -1, ""},
        {"empty value", {"Content-Length:"}, "Content-Length", 0, ""},
        {"blank value", {"Content-Length:   "}, "Content-Length", 0, ""},
        {"no colon: empty name, never matches",
         {"Content-Length", "Content-Length: 4"},
         "Content-Length",
         1,
         "4"},
        {"name with a trailing space is another name", {"Content-Length : 5"}, "Content-Length", -1, ""},
        {"...and matches itself", {"Content-Length : 5"}, "Content-Length ", 0, "5"},
        {"no space after the colon", {"X-A:v"}, "x-a", 0, "v"},
        {"value trimmed at both ends", {"X-A: \t v w \t"}, "X-A", 0, "v w"},
        {"control characters trimmed", {"X-A:\x01 v\x02"}, "X-A", 0, "v"},
        {"only the first colon separates", {"Host: h:8080"}, "Host", 0, "h:8080"},
        {"folded value", {"X-A:  one", " two", "\tthree"}, "x-a", 0, "one two three"},
        {"folding stops at the next header", {"X-A: one", " two", "X-B: three"}, "X-A", 0, "one two"},
        {"folded onto an empty value", {"X-A:", "  two  "}, "X-A", 0, "two"},
        {"blank continuation line", {"X-A: one", " ", " two"}, "X-A", 0, "one two"},
        {"continuation line has a name of its own", {"X-A: one", " X-B: two"}, "X-B", -1, ""},
        {"continuation line's own name with its blank", {"X-A: one", " X-B: two"}, " X-B", 1, "two"},
        {"empty line in the block does not fold", {"X-A: one", "", " two"}, "X-A", 0, "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const TIdHeaderList headers = MakeHeaders(c.lines);
        EXPECT_EQ(headers.IndexOfName(c.name), c.index);
        EXPECT_EQ(headers.GetValue(c.name), c.value);
        EXPECT_EQ(headers.Values(c.name), c.value);
    }
}

TEST(HttpHeaderList, NamesAndUnfoldingOff) {
    const TIdHeaderList headers = MakeHeaders({"Content-Length : 5", "NoColon", " cont: x", "A:b:c"});
    EXPECT_EQ(headers.GetName(0), "Content-Length ");
    EXPECT_EQ(headers.GetName(1), "");
    EXPECT_EQ(headers.GetName(2), " cont");
    EXPECT_EQ(headers.GetName(3), "A");

    TIdHeaderList flat = MakeHeaders({"X-A: one", " two"});
    flat.UnfoldLines = false;
    EXPECT_EQ(flat.GetValue("X-A"), "one");
}

struct UriCase {
    const char* text;
    const char* protocol;
    const char* host;
    const char* port;
    const char* path;
    const char* document;
    const char* params;
    const char* bookmark;
    const char* pathAndParams;
    TIdIPVersion version = Id_IPv4;
    const char* username = "";
    const char* password = "";
};

TEST(HttpURI, Parts) {
    const UriCase cases[] = {
        // The worked examples.
        {"http://h/a/b.html?x=1#top", "http", "h", "", "/a/", "b.html", "x=1", "top", "/a/b.html?x=1"},
        {"http://h:8080", "http", "h", "8080", "/", "", "", "", "/"},
        {"HTTPS://h/dir/", "HTTPS", "h", "", "/dir/", "", "", "", "/dir/"},
        {"http://[::1]:81/x", "http", "::1", "81", "/", "x", "", "", "/x", Id_IPv6},
        {"http://h\\a\\b", "http", "h", "", "/a/", "b", "", "", "/a/b"},
        {"/index.html", "", "", "", "/", "index.html", "", "", "/index.html"},
        // Queries and fragments.
        {"http://h/p?a=/b", "http", "h", "", "/", "p", "a=/b", "", "/p?a=/b"},
        {"http://h/p#f?x", "http", "h", "", "/", "p#f", "x", "", "/p#f?x"},
        {"http://h/p#f", "http", "h", "", "/", "p", "", "f", "/p"},
        {"http://h?x", "http", "h", "", "/", "", "x", "", "/?x"},
        {"http://h#f", "http", "h", "", "/", "", "", "f", "/"},
        {"http://h/a/b?x=1#top", "http", "h", "", "/a/", "b", "x=1", "top", "/a/b?x=1"},
        {"http://h/?", "http", "h", "", "/", "", "", "", "/"},
        // Backslashes are repaired before the query only.
        {"http://h/a\\b?c\\d", "http", "h", "", "/a/", "b", "c\\d", "", "/a/b?c\\d"},
        {"http:\\\\h\\a", "", "", "", "http:\\\\h/", "a", "", "", "http:\\\\h/a"},  // no "://": a path
        // Authority.
        {"http://h:80:90/", "http", "h", "80:90", "/", "", "", "", "/"},
        {"http://h:abc/", "http", "h", "abc", "/", "", "", "", "/"},
        {"http:///x", "http", "", "", "/", "x", "", "", "/x"},
        {"http://u:p@h/x", "http", "h", "", "/", "x", "", "", "/x", Id_IPv4, "u", "p"},
        {"http://u@h:81/", "http", "h", "81", "/", "", "", "", "/", Id_IPv4, "u", ""},
        {"http://:p@h/", "http", "h", "", "/", "", "", "", "/", Id_IPv4, "", ""},
        {"http://a@b:c@h/", "http", "h", "", "/", "", "", "", "/", Id_IPv4, "a@b", "c"},  // last "@"
        {"http://[::1]/", "http", "::1", "", "/", "", "", "", "/", Id_IPv6},
        {"http://]x[:5/", "http", "]x[", "5", "/", "", "", "", "/"},
        // Paths only.
        {"", "", "", "", "", "", "", "", ""},
        {"index.html", "", "", "", "", "index.html", "", "", "index.html"},
        {"/a/b?q#f", "", "", "", "/a/", "b", "q", "f", "/a/b?q"},
        {"h:8443", "", "", "", "", "h:8443", "", "", "h:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TIdURI uri(c.text);
        EXPECT_EQ(uri.Protocol, c.protocol);
        EXPECT_EQ(uri.Host, c.host);
        EXPECT_EQ(uri.Port, c.port);
        EXPECT_EQ(uri.Path, c.path);
        EXPECT_EQ(uri.Document, c.document);
        EXPECT_EQ(uri.Params, c.params);
        EXPECT_EQ(uri.Bookmark, c.bookmark);
        EXPECT_EQ(uri.GetPathAndParams(), c.pathAndParams);
        EXPECT_EQ(uri.IPVersion, c.version);
        EXPECT_EQ(uri.Username, c.username);
        EXPECT_EQ(uri.Password, c.password);
    }
}

TEST(HttpURI, NormalizePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h\\a\\b", "http://h/a/b"},
        {"http:\\\\h\\a", "http:\\\\h/a"},  // the two after the colon are skipped, not repaired
        {"http:/\\h\\a", "http:/\\h/a"},
        {"http:x\\y", "http:x/y"},
        {"a\\b?c\\d#e\\f", "a/b?c\\d#e\\f"},  // no colon: from the start
        {"a\\b#c\\d?e\\f", "a/b#c\\d?e\\f"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(TIdURI::NormalizePath(in), out) << in;
}

TEST(HttpReplyRFC, FormattedReply) {
    struct Case {
        const char* code;
        std::vector<std::string> text;
        std::vector<std::string> formatted;
        bool exists;
    };
    const Case cases[] = {
        {"", {}, {}, false},
        {"", {"a", "b"}, {"a", "b"}, true},
        {"400", {}, {"400"}, true},
        {"400", {"OPTIONS * HTTP/1.1"}, {"400 OPTIONS * HTTP/1.1"}, true},
        {"100", {"Help follows"}, {"100 Help follows"}, true},
        {"500", {"a", "b"}, {"500-a", "500 b"}, true},
        {"500", {""}, {"500 "}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const TIdReplyRFC reply(c.code, c.text);
        EXPECT_EQ(reply.FormattedReply(), c.formatted);
        EXPECT_EQ(reply.ReplyExists(), c.exists);
    }
    for (const char* bad : {"99", "1000", "abc", "-100", "+200", " 200"}) {
        EXPECT_THROW(TIdReplyRFC(bad, {}), EIdInvalidReplyCode) << bad;
    }
}

TEST(HttpCommandHandler, ParamSplitting) {
    const TIdReplyRFC exceptionReply;
    TIdCommandHandlers table(exceptionReply);
    TIdCommandHandler& handler = table.Add();
    struct Case {
        char delimiter;
        const char* unparsed;
        std::vector<std::string> params;
    };
    const Case cases[] = {
        {' ', "http://h/ HTTP/1.1", {"http://h/", "HTTP/1.1"}},
        {' ', " /a  HTTP/1.1", {"/a", "HTTP/1.1"}},  // leading and repeated blanks skipped
        {' ', "", {}},
        {' ', "   ", {}},
        {' ', "a\tb c ", {"a\tb", "c"}},       // a tab is no delimiter, nothing trimmed
        {',', " a , b,,c ", {"a", "b", "c"}},  // another delimiter trims the pieces
        {',', " , ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unparsed);
        handler.ParamDelimiter = c.delimiter;
        std::vector<std::string> params{"stale"};
        handler.DoParseParams(c.unparsed, params);
        EXPECT_EQ(params, c.params);
    }
}

TEST(HttpTextUtil, Base64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"YW5uOnMzY3JldA==", "ann:s3cret"},
        {"YW5uOnMzY3JldA", "ann:s3cret"},  // padding may be left out
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"", ""},
        {"+/+/", "\xfb\xff\xbf"},
        {"YW5u OnM=", std::nullopt},
        {"YW5u*", std::nullopt},
        {"Y", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(httpproxy::DecodeBase64(c.text), c.bytes) << c.text;
    }
}

TEST(HttpTextUtil, NumbersAndStatus) {
    const std::pair<const char*, std::optional<int64_t>> numbers[] = {
        {"0", 0},
        {"5", 5},
        {"+5", 5},
        {"-1", -1},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1a", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
    };
    for (const auto& [text, value] : numbers) EXPECT_EQ(httpproxy::ParseInt64(text), value) << text;

    const std::pair<const char*, int> statuses[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 304 Not Modified", 304},
        {"HTTP/1.1 204", 204},
        {"HTTP/1.1 100 Continue", 100},
        {"HTTP/1.1 2000 Odd", 0},
        {"HTTP/1.1 abc", 0},
        {"", 0},
        {"HTTP/1.1", 0},
        {"HTTP/1.1  200 OK", 0},
    };
    for (const auto& [line, code] : statuses) EXPECT_EQ(httpproxy::ResponseStatusCode(line), code) << line;
    for (int code : {100, 101, 199, 204, 304}) EXPECT_TRUE(httpproxy::StatusHasNoBody(code)) << code;
    for (int code : {0, 200, 201, 205, 206, 300, 301, 404, 500})
        EXPECT_FALSE(httpproxy::StatusHasNoBody(code)) << code;
}

}  // namespace
