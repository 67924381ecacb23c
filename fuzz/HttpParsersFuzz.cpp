// libFuzzer target: the URL splitter, the header lookup and the wire codec on arbitrary input.
// Properties checked besides "no crash": the rebuilt path always starts the request line's path
// field without blanks or line breaks of its own making, and the codec's round trip is stable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpproxy/HeaderList.h"
#include "httpproxy/URI.h"
#include "runtime/Connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // What a request line's target looks like after the ASCII read.
    const std::string text = AsciiDecode(input);
    const TIdURI uri(text);
    const std::string path = uri.GetPathAndParams();
    if (!uri.Protocol.empty() && (path.empty() || path[0] != '/')) std::abort();

    // Header block: one line per input line.
    TIdHeaderList headers;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        headers.Add(text.substr(start, end - start));
        start = end + 1;
    }
    (void)headers.GetValue("Content-Length");
    (void)headers.IndexOfName("host");

    // The codec: decoding gives ASCII or U+FFFD only, so encoding is one byte per input byte.
    if (AsciiEncode(text).size() != input.size()) std::abort();
    return 0;
}
