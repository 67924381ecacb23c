#pragma once
// A form POST to the maker's services (libcurl).
//
// The body is the fields as an HTML form (application/x-www-form-urlencoded, UTF-8, in the given
// order). "https://" addresses (letter case ignored) are sent with "Connection: close" and the
// certificate checked as usual; other addresses go out as they are. No proxy from the
// environment is used, redirects are not followed, and any failure (no connection, time-out, a
// TLS or certificate error, a status other than 2xx, a reply larger than its limit, a stop
// request) raises EPostFormFailed.
//
// The replies of the maker's services are a few short lines, so a reply is read only up to a
// small limit: a server (or anyone in its place) that sends an endless body or header block costs
// no more memory than that.

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/Exceptions.h"

struct TFormField {
    std::string Name;
    std::string Value;
};

struct TPostFormOptions {
    int ConnectMs = 10000;   // connecting (and, for https, the TLS handshake)
    int ResponseMs = 10000;  // once connected: the longest time without any progress
    std::string CAFile;      // certificates to trust instead of the system's (empty: the system's)
    size_t MaxReplyBytes = kDefaultMaxReplyBytes;    // the body, at most
    size_t MaxHeaderBytes = kDefaultMaxHeaderBytes;  // the status line and headers together, at most

    static constexpr size_t kDefaultMaxReplyBytes = 8 * 1024;
    static constexpr size_t kDefaultMaxHeaderBytes = 16 * 1024;
};

class EPostFormFailed : public EIdException {
  public:
    explicit EPostFormFailed(const std::string& reason) : EIdException("HTTP request failed: " + reason) {}
};

// Posts `fields` to `url` and answers the reply body. A stop request through `stop` ends the
// transfer at once (EPostFormFailed).
std::string PostForm(const std::string& url, const std::vector<TFormField>& fields,
                     const TPostFormOptions& options = {}, std::stop_token stop = {});

// The form body: name=value pairs joined by "&", each part percent-encoded (blanks as "+").
std::string EncodeFormFields(const std::vector<TFormField>& fields);

// The reply of the https address when it answers, else of the http one; raises EPostFormFailed
// when neither answers. `hostAndPath` is as in "example.com/php/check2.php".
std::string PostFormHttpsThenHttp(const std::string& hostAndPath, const std::vector<TFormField>& fields,
                                  const TPostFormOptions& options = {}, std::stop_token stop = {});
