/*
 * Validates and assembles the Feedback window's submission. CheckFeedbackInput checks the message
 * and the optional e-mail address, FeedbackFields builds the ordered form using FeedbackText, and
 * SendFeedback posts it through PostFormHttpsThenHttp and reads the reply. The e-mail check
 * compiles its PCRE2 pattern once per process and reuses it.
 */
#include "companion/Feedback.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "companion/Website.h"
#include "platform/Text.h"

namespace {

constexpr const char* kEmailPattern = "^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]*[a-zA-Z0-9]+$";
constexpr const char* kLike = "I like it!";
constexpr const char* kDislike = "I dislike it!";

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The compiled expression, made once; a compiled pattern may be shared between threads.
const pcre2_code* EmailExpression() {
    // Built on first use. A failed compile stores null, which IsValidEmail turns into false for
    // every address.
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeDeleter>(pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>(kEmailPattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr));
    }();
    return code.get();
}

std::string Marked(const char* marker, const std::string& caption) {
    return caption == marker ? std::string(marker) : std::string(marker) + " (" + caption + ")";
}

}  // namespace

bool IsValidEmail(const std::string& address) {
    const pcre2_code* code = EmailExpression();
    if (code == nullptr) return false;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match) return false;
    const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(address.data()), address.size(), 0, 0,
                                  match.get(), nullptr);
    // pcre2_match answers a negative code for no match or an error. The ovector's first pair holds
    // the start and end offsets of the whole match.
    if (found < 1) return false;
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
    return range[1] > range[0];
}

TFeedbackCheck CheckFeedbackInput(const TFeedbackInput& input) {
    // The message is checked first, so a blank message is reported even when the address is also
    // bad. A blank address is allowed and is simply left out of the fields.
    if (platform::Trim(input.Message).empty()) return TFeedbackCheck::EmptyMessage;
    const std::string email = platform::Trim(input.Email);
    if (!email.empty() && !IsValidEmail(email)) return TFeedbackCheck::InvalidEmail;
    return TFeedbackCheck::Ready;
}

std::string LikeText(const std::string& likeCaption) {
    return Marked(kLike, likeCaption);
}
std::string DislikeText(const std::string& dislikeCaption) {
    return Marked(kDislike, dislikeCaption);
}

std::string FeedbackText(const TFeedbackInput& input) {
    std::string text;
    if (input.LikeChosen) text = LikeText(input.LikeCaption) + "\r";
    if (input.DislikeChosen) text = DislikeText(input.DislikeCaption) + "\r";
    return text + platform::Trim(input.Message);
}

std::vector<TFormField> FeedbackFields(const std::string& applicationName, const std::string& runningVersion,
                                       const TFeedbackInput& input) {
    std::vector<TFormField> fields = {{"cmd", "feedback"},
                                      {"appname", applicationName},
                                      {"version", runningVersion},
                                      {"feedback", FeedbackText(input)}};
    const std::string email = platform::Trim(input.Email);
    if (!email.empty()) fields.push_back({"email", email});
    return fields;
}

bool IsFeedbackReplyOK(const std::string& reply) {
    return platform::Trim(reply) == "OK";
}

bool SendFeedback(const std::string& serviceHost, const std::vector<TFormField>& fields,
                  const TPostFormOptions& options, std::stop_token stop) {
    try {
        // Any exception, including EPostFormFailed from both attempts, becomes false, so callers
        // only see sent or not sent.
        return IsFeedbackReplyOK(
            PostFormHttpsThenHttp(serviceHost + kFeedbackServicePath, fields, options, stop));
    } catch (...) {
        return false;
    }
}
