/*
 * Keeps the maker's host in a function-local static guarded by hostLock, so a reader on the update
 * thread and a setter on the UI thread never overlap. The URL helpers build their addresses on the
 * host current at each call.
 */
#include "companion/Website.h"

#include <mutex>

#ifndef PROXY_MAKER_WEBSITE_HOST
#define PROXY_MAKER_WEBSITE_HOST "www.example.invalid"
#endif

namespace {

std::mutex hostLock;
std::string& Host() {
    static std::string host = PROXY_MAKER_WEBSITE_HOST;
    return host;
}

}  // namespace

std::string MakerWebsiteHost() {
    std::lock_guard lock(hostLock);
    return Host();
}

void SetMakerWebsiteHost(const std::string& host) {
    std::lock_guard lock(hostLock);
    Host() = host;
}

std::string MakerWebsiteUrl(const std::string& scheme, const std::string& path) {
    return scheme + "://" + MakerWebsiteHost() + path;
}

std::string MakerWebsiteRoot() {
    return MakerWebsiteUrl("http", "/");
}
