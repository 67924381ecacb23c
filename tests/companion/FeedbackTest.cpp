/*
 * Checks the feedback helpers: address validation, the input check, the text and form fields built
 * from the input, and SendFeedback against a LocalServer that records what arrives. A plain
 * LocalServer refuses a TLS handshake, so each send shows one failed https attempt before its http
 * request.
 */
#include <gtest/gtest.h>

#include "companion/Feedback.h"
#include "tests/companion/LocalServer.h"

namespace {

using testsupport::LocalServer;

// The rows show that the part after the single "@" needs a dot, may not hold blanks, underscores
// or non-ASCII letters, and may not start with a dot or end with a dot or hyphen.
TEST(IsValidEmailTest, AcceptedAndRejected) {
    struct Case {
        const char* Address;
        bool Valid;
    };
    const Case cases[] = {
        {"user@example.com", true},
        {"first.last+tag-x_y@mail-server.sub.example.co.uk", true},
        {"a@b.cd", true},
        {"a@b.c", true},
        {"a@b-c.d-e.f1", true},
        {"user@localhost", false},  // no dot after the "@" part
        {"user@@example.com", false},
        {"user@exa@mple.com", false},  // two "@"
        {"@example.com", false},
        {"user@.com", false},
        {"user@example.", false},
        {"user@example.com-", false},
        {"us er@example.com", false},
        {"user@exam_ple.com", false},
        {"üser@example.com", false},
        {"", false},
        {"user@example.com\n", true},  // "$" also matches before a final line break (callers trim)
        {"user@example.com\nx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Address);
        EXPECT_EQ(IsValidEmail(c.Address), c.Valid);
    }
}

// The message is checked before the address, so an empty message outranks a bad address. Both are
// trimmed first: a message of only blanks counts as empty, and an address of only blanks counts as
// no address and passes.
TEST(FeedbackInputTest, Checks) {
    struct Case {
        const char* Name;
        TFeedbackInput Input;
        TFeedbackCheck Expected;
    };
    const Case cases[] = {
        {"message only", {"I like it!", "I dislike it!", false, false, "Nice", ""}, TFeedbackCheck::Ready},
        {"blanks only",
         {"I like it!", "I dislike it!", true, false, " \r\n\t ", ""},
         TFeedbackCheck::EmptyMessage},
        {"empty message, bad address", {"", "", false, false, "", "x"}, TFeedbackCheck::EmptyMessage},
        {"bad address", {"", "", false, false, "Nice", "user@localhost"}, TFeedbackCheck::InvalidEmail},
        {"address with blanks",
         {"", "", false, false, "Nice", "  user@example.com  "},
         TFeedbackCheck::Ready},
        {"blank address", {"", "", false, false, "Nice", "   "}, TFeedbackCheck::Ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CheckFeedbackInput(c.Input), c.Expected);
    }
}

TEST(FeedbackInputTest, TextAndFields) {
    TFeedbackInput input{"I like it!", "I dislike it!", false, false, "  Great tool.\r\n", ""};
    EXPECT_EQ(FeedbackText(input), "Great tool.");
    input.LikeChosen = true;
    EXPECT_EQ(FeedbackText(input), "I like it!\rGreat tool.");
    input.LikeCaption = "Gefällt mir!";  // a translation is in effect
    EXPECT_EQ(FeedbackText(input), "I like it! (Gefällt mir!)\rGreat tool.");
    input.LikeChosen = false;
    input.DislikeChosen = true;
    EXPECT_EQ(FeedbackText(input), "I dislike it!\rGreat tool.");
    input.DislikeCaption = "Beğenmedim!";
    EXPECT_EQ(FeedbackText(input), "I dislike it! (Beğenmedim!)\rGreat tool.");

    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Reduces the fields to name/value pairs so that a whole list compares in one check.
    auto names = [](const std::vector<TFormField>& fields) {
        Fields pairs;
        for (const TFormField& field : fields) pairs.emplace_back(field.Name, field.Value);
        return pairs;
    };
    // With no address, the list ends at the feedback field. The email field appears, trimmed and
    // last, only once an address is set.
    EXPECT_EQ(names(FeedbackFields("QUENDRA - Proxy Server", "1.2", input)),
              (Fields{{"cmd", "feedback"},
                      {"appname", "QUENDRA - Proxy Server"},
                      {"version", "1.2"},
                      {"feedback", "I dislike it! (Beğenmedim!)\rGreat tool."}}));
    input.Email = " me@example.com ";
    EXPECT_EQ(names(FeedbackFields("A - B", "1.2", input)).back(),
              (std::pair<std::string, std::string>{"email", "me@example.com"}));
}

// The reply is trimmed of blanks and line breaks and must then equal "OK" exactly, case included.
// Each case gets its own server, so its counts start at zero.
TEST(SendFeedbackTest, OnlyATrimmedOkCounts) {
    struct Case {
        const char* Reply;
        bool Success;
    };
    const Case cases[] = {
        {"OK", true},   {"\r\n  OK \r\n", true}, {"\tOK\n\n", true}, {"ok", false},
        {"OK.", false}, {"NOT OK", false},       {"", false},        {"O K", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reply);
        LocalServer server(testsupport::Always(c.Reply));
        const std::vector<TFormField> fields = {{"cmd", "feedback"}, {"feedback", "Nice"}};
        EXPECT_EQ(SendFeedback(server.HostPort(), fields, {2000, 2000, {}}), c.Success);
        // https first (refused by this plain server), then http.
        EXPECT_EQ(server.FailedTlsConnections(), 1);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Path, "/php/feedback.php");
        EXPECT_EQ(requests[0].Body, "cmd=feedback&feedback=Nice");
    }
}

// Status 500 makes SendFeedback return false even though the body reads "OK", and the call must
// not throw. The real limits are checked as constants because this test sends with its own short
// ones.
TEST(SendFeedbackTest, NoServiceIsAFailureNotAnError) {
    LocalServer broken([](const testsupport::TRecordedRequest&) {
        return testsupport::TReply{500, "OK", false};
    });
    EXPECT_FALSE(SendFeedback(broken.HostPort(), {{"cmd", "feedback"}}, {2000, 2000, {}}));
    EXPECT_EQ(kFeedbackPostOptions.ConnectMs, 3000);
    EXPECT_EQ(kFeedbackPostOptions.ResponseMs, 3000);
}

}  // namespace
