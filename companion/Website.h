#pragma once
// The maker's web site: the host of the update and feedback services and of the web links.
// The shipped default is a placeholder (PROXY_MAKER_WEBSITE_HOST at configure time changes it);
// the program may set another host before it uses any service, and tests point it at a local
// server ("127.0.0.1:port").

#include <string>

inline constexpr const char* kUpdateServicePath = "/php/check2.php";
inline constexpr const char* kFeedbackServicePath = "/php/feedback.php";

// The host (and optional ":port") of the maker's web site.
std::string MakerWebsiteHost();
// Replaces the host for the rest of the run. Call it before the update check starts.
void SetMakerWebsiteHost(const std::string& host);

// An address on the maker's web site: scheme, "://", the host, then `path` (which begins with
// "/"), as in MakerWebsiteUrl("https", "/translation/").
std::string MakerWebsiteUrl(const std::string& scheme, const std::string& path);
// The site's root over plain http: "http://" host "/".
std::string MakerWebsiteRoot();
