// The URL splitter on any request-line target. Besides not failing: the path it rebuilds for the
// origin is a path (it starts with "/") whenever a scheme was found, and normalising is idempotent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpproxy/URI.h"
#include "runtime/Connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What a request line's target looks like after the ASCII read.
    const std::string text = AsciiDecode(std::string_view(reinterpret_cast<const char*>(data), size));
    const TIdURI uri(text);
    const std::string path = uri.GetPathAndParams();
    if (!uri.Protocol.empty() && (path.empty() || path[0] != '/')) std::abort();

    const std::string normalized = TIdURI::NormalizePath(text);
    if (TIdURI::NormalizePath(normalized) != normalized) std::abort();
    return 0;
}
