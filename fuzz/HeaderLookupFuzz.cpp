// The header list's lookups on any header block, and the wire codec it is read through. Besides not
// failing: a header found by name has that name, and decoding then encoding gives one byte per
// byte received.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpproxy/HTTPProxyServer.h"
#include "httpproxy/HeaderList.h"
#include "runtime/Connection.h"
#include "runtime/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string text = AsciiDecode(input);
    if (AsciiEncode(text).size() != input.size()) std::abort();

    // One header line per input line; the first line also serves as a name to look up.
    TIdHeaderList headers;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        headers.Add(text.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string_view name : {"Content-Length", "host", "Proxy-Authorization", ""}) {
        (void)headers.GetValue(name);
        const int index = headers.IndexOfName(name);
        if (index >= 0 && !SameTextIgnoringCase(headers.GetName(static_cast<size_t>(index)), name)) {
            std::abort();
        }
    }
    const std::string firstName = headers.GetName(0);
    (void)headers.GetValue(firstName);
    (void)httpproxy::ResponseStatusCode(headers[0]);

    headers.UnfoldLines = false;
    headers.NameValueSeparator = std::string(1, '=');
    (void)headers.GetValue(firstName);
    return 0;
}
