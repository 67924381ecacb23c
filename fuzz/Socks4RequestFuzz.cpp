// SOCKS4 and SOCKS4a requests (see SocksRequestFuzz.h for the input layout).
#include "fuzz/SocksRequestFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzing::RunSocksRequest(kSocks4Version, data, size);
}
