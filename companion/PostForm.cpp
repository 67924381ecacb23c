/*
 * Sends one application/x-www-form-urlencoded POST through libcurl and returns the reply body, or
 * throws EPostFormFailed. PostForm drives a single easy handle on its own multi handle so it can
 * poll in short slices, watch for stop requests and apply its own no-progress limit once
 * connected. ReplySink and its two callbacks cap how many body and header bytes are accepted.
 * PostFormHttpsThenHttp wraps PostForm to fall back from https to http. libcurl's global setup
 * runs once per process before the first transfer.
 */
#include "companion/PostForm.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Text.h"
#include "runtime/Text.h"

namespace {

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // std::call_once leaves the flag unset when the lambda throws, so a later PostForm retries
        // the global setup.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw EPostFormFailed("libcurl cannot start");
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Keeps the easy handle attached to the multi handle for the transfer's duration.
class Attachment {
  public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw EPostFormFailed("libcurl cannot start");
    }
    // Removal must come before the cleanup of both handles. Declaring the Attachment after them in
    // PostForm destroys it first.
    ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

  private:
    CURLM* multi_;
    CURL* easy_;
};

// Where the reply goes, with the limits it must keep. A callback that takes fewer bytes than it
// was given makes libcurl end the transfer with a write error.
struct ReplySink {
    std::string Body;
    size_t MaxBody = 0;
    size_t HeaderBytes = 0;
    size_t MaxHeader = 0;
    bool TooLarge = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<ReplySink*>(target);
    const size_t bytes = size * count;
    // Body never grows past MaxBody, so the subtraction cannot wrap. With 8192 allowed and 8000
    // held, a 300-byte chunk fails because 300 > 192.
    if (bytes > sink.MaxBody - sink.Body.size()) {
        sink.TooLarge = true;
        return 0;
    }
    sink.Body.append(data, bytes);
    return bytes;
}

size_t CountHeader(char*, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<ReplySink*>(target);
    const size_t bytes = size * count;
    // The same limit applies to the status line and headers together; they are counted rather than
    // kept.
    if (bytes > sink.MaxHeader - sink.HeaderBytes) {
        sink.TooLarge = true;
        return 0;
    }
    sink.HeaderBytes += bytes;
    return bytes;
}

template <typename T>
void SetOption(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) throw EPostFormFailed("libcurl option refused");
}

void PercentEncodeTo(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        // Letters, digits and * - . _ pass unchanged, a blank becomes '+', and any other byte
        // becomes %XX in upper-case hex. So "a b&é" in UTF-8 becomes "a+b%26%C3%A9".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

}  // namespace

std::string EncodeFormFields(const std::vector<TFormField>& fields) {
    std::string body;
    for (const TFormField& field : fields) {
        if (!body.empty()) body += '&';
        PercentEncodeTo(body, field.Name);
        body += '=';
        PercentEncodeTo(body, field.Value);
    }
    return body;
}

std::string PostForm(const std::string& url, const std::vector<TFormField>& fields,
                     const TPostFormOptions& options, std::stop_token stop) {
    InitCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw EPostFormFailed("libcurl cannot start");

    const bool secure = StartsWithIgnoringCase(url, "https://");
    const std::string body = EncodeFormFields(fields);
    ReplySink reply;
    reply.MaxBody = options.MaxReplyBytes;
    reply.MaxHeader = options.MaxHeaderBytes;
    char errorText[CURL_ERROR_SIZE] = "";

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const char* line) {
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (grown == nullptr) throw EPostFormFailed("out of memory");
        // Append returns the list head, which equals the owned pointer after the first call.
        // Releasing first keeps reset from freeing the list it is about to own. On failure the
        // exception leaves the old list still owned.
        headers.release();
        headers.reset(grown);
    };
    addHeader("Content-Type: application/x-www-form-urlencoded");
    addHeader("Expect:");  // no "100-continue" round trip for longer messages
    if (secure) addHeader("Connection: close");

    CURL* handle = easy.get();
    SetOption(handle, CURLOPT_URL, url.c_str());
    SetOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy string turns proxies off, including those named by environment variables.
    SetOption(handle, CURLOPT_PROXY, "");  // the services are reached directly
    SetOption(handle, CURLOPT_NOSIGNAL, 1L);
    SetOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(handle, CURLOPT_POST, 1L);
    SetOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl does not copy POSTFIELDS, so body must outlive the transfer; it is declared before
    // the loop and lives until the return.
    SetOption(handle, CURLOPT_POSTFIELDS, body.c_str());
    SetOption(handle, CURLOPT_HTTPHEADER, headers.get());
    // The connect limit covers the TCP connection and, for https, the TLS handshake; the response
    // limit is checked below as time without any progress once connected.
    SetOption(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectMs));
    SetOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.CAFile.empty()) SetOption(handle, CURLOPT_CAINFO, options.CAFile.c_str());
    // A length announced beyond the limit is refused before any of the body is read.
    SetOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.MaxReplyBytes));
    SetOption(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    SetOption(handle, CURLOPT_WRITEDATA, &reply);
    SetOption(handle, CURLOPT_HEADERFUNCTION, CountHeader);
    SetOption(handle, CURLOPT_HEADERDATA, &reply);
    SetOption(handle, CURLOPT_ERRORBUFFER, errorText);

    // Declared after the body, headers, sink and error buffer it relies on, and before the stop
    // callback. On every exit path the callback goes first, then the detach, then the handles.
    Attachment attachment(multi.get(), handle);
    // A stop request wakes the wait below at once.
    std::stop_callback wake(stop, [&] { curl_multi_wakeup(multi.get()); });

    using Clock = std::chrono::steady_clock;
    const auto responseLimit = std::chrono::milliseconds(options.ResponseMs);
    bool connected = false;
    // Starting at -1 makes the first sample count as progress.
    curl_off_t lastSent = -1, lastReceived = -1;
    Clock::time_point lastProgress = Clock::now();

    std::optional<CURLcode> result;
    for (;;) {
        if (stop.stop_requested()) throw EPostFormFailed("stopped");
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) throw EPostFormFailed("libcurl failure");
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        if (result) break;

        const Clock::time_point now = Clock::now();
        if (!connected) {
            curl_off_t connectedAfter = 0;
            // The connect times are in microseconds and stay 0 until the TCP connection, or for
            // https the TLS handshake, completes. Until then libcurl enforces the connect time-out
            // set above, and the poll waits up to a second.
            curl_easy_getinfo(handle, secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                              &connectedAfter);
            if (connectedAfter > 0) {
                connected = true;
                lastProgress = now;
            }
        }
        curl_off_t sent = 0, received = 0;
        curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
        if (sent != lastSent || received != lastReceived) {
            lastSent = sent;
            lastReceived = received;
            lastProgress = now;
        }
        int waitMs = 1000;
        if (connected) {
            // Any change in bytes sent or received restarts the window. With 2500.3 ms left the
            // poll waits 1000 ms, with 0.2 ms left it waits 1 ms, and at zero the transfer is
            // abandoned.
            const auto left = responseLimit - (now - lastProgress);
            if (left <= Clock::duration::zero()) throw EPostFormFailed("no response in time");
            waitMs = static_cast<int>(
                std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 1000));
        }
        // Returns on socket activity, after waitMs, or early when the stop callback calls
        // curl_multi_wakeup; the next pass then throws "stopped".
        if (curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            throw EPostFormFailed("libcurl failure");
        }
    }
    // Checked before the result code because a callback's refusal surfaces only as a plain write
    // error.
    if (reply.TooLarge || *result == CURLE_FILESIZE_EXCEEDED) throw EPostFormFailed("reply too large");
    if (*result != CURLE_OK) {
        throw EPostFormFailed(errorText[0] != '\0' ? errorText : curl_easy_strerror(*result));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A reply arrived but outside 2xx: a 404 gives "HTTP status 404".
    if (status < 200 || status > 299) throw EPostFormFailed("HTTP status " + std::to_string(status));
    return std::move(reply.Body);
}

std::string PostFormHttpsThenHttp(const std::string& hostAndPath, const std::vector<TFormField>& fields,
                                  const TPostFormOptions& options, std::stop_token stop) {
    try {
        return PostForm("https://" + hostAndPath, fields, options, stop);
    } catch (const EPostFormFailed&) {
        // A stop request ends here without the http attempt. Any other https failure falls
        // through, and a failure of the http attempt reaches the caller.
        if (stop.stop_requested()) throw;
    }
    return PostForm("http://" + hostAndPath, fields, options, stop);
}
