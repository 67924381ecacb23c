#pragma once
// The sending side of the Feedback window: the checks of the input, the form fields and the post
// to the maker's feedback service.

#include <stop_token>
#include <string>
#include <vector>

#include "companion/PostForm.h"

// True when `address` matches ^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]*[a-zA-Z0-9]+$
// (PCRE2, no options) with a non-empty match.
bool IsValidEmail(const std::string& address);

// What the window holds when Send is pressed.
struct TFeedbackInput {
    std::string LikeCaption;     // the current caption of the "I like it!" panel
    std::string DislikeCaption;  // the current caption of the "I dislike it!" panel
    bool LikeChosen = false;
    bool DislikeChosen = false;
    std::string Message;  // the message box's text as it is
    std::string Email;    // the e-mail box's text as it is
};

enum class TFeedbackCheck {
    Ready,         // send it
    EmptyMessage,  // beep and put the focus in the message box
    InvalidEmail,  // "Invalid e-mail address!" and the focus in the e-mail box
};
TFeedbackCheck CheckFeedbackInput(const TFeedbackInput& input);

// "I like it!" — followed by " (" caption ")" when the caption differs (a translation is in
// effect), so the English marker always arrives. The same for "I dislike it!".
std::string LikeText(const std::string& likeCaption);
std::string DislikeText(const std::string& dislikeCaption);

// The feedback text: the chosen marker and one CR (when a panel is chosen), then the trimmed
// message.
std::string FeedbackText(const TFeedbackInput& input);

// The fields, in order: cmd=feedback, appname, version, feedback, and email only when the
// trimmed address is not empty.
std::vector<TFormField> FeedbackFields(const std::string& applicationName, const std::string& runningVersion,
                                       const TFeedbackInput& input);

// The time limits of a feedback post: 3000 ms each.
inline const TPostFormOptions kFeedbackPostOptions{3000, 3000, {}};

// Success when the trimmed reply is exactly "OK".
bool IsFeedbackReplyOK(const std::string& reply);

// Posts the fields to https://host/php/feedback.php, else to http://; answers whether the
// service confirmed. Never raises.
bool SendFeedback(const std::string& serviceHost, const std::vector<TFormField>& fields,
                  const TPostFormOptions& options = kFeedbackPostOptions, std::stop_token stop = {});
