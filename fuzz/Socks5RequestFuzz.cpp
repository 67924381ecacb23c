// SOCKS5 negotiation, login and request (see SocksRequestFuzz.h for the input layout).
#include "fuzz/SocksRequestFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzing::RunSocksRequest(kSocks5Version, data, size);
}
