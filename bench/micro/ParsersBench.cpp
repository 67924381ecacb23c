// Micro-benchmarks of the parsing paths every request goes through: request-line dispatch, the
// absolute-URL split, header lookup and the SOCKS request readers. A regression shows as a change
// in time per operation between two builds on the same machine.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>

#include "httpproxy/CommandHandlers.h"
#include "httpproxy/HeaderList.h"
#include "httpproxy/URI.h"
#include "socks/SocksContext.h"
#include "socks/SocksServer.h"

namespace {

// A context over one end of a socket pair; the benchmark plays the client on the other end.
struct SocketPairContext {
    int client = -1;
    std::unique_ptr<TIdSocksServerContext> context;

    SocketPairContext() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        client = fds[1];
        TIdSocketHandle binding;
        binding.PeerIP = "127.0.0.1";
        auto handler = std::make_unique<TIdIOHandlerSocket>(Socket(fds[0]), binding);
        context =
            std::make_unique<TIdSocksServerContext>(std::make_unique<TIdTCPConnection>(std::move(handler)));
    }
    ~SocketPairContext() { ::close(client); }
    void Send(const std::string& bytes) const { ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void Drain() const {
        char buffer[256];
        while (::recv(client, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
};

void RequestLineDispatch(benchmark::State& state) {
    TIdReplyRFC exceptionReply("500", {});
    TIdCommandHandlers handlers(exceptionReply);
    for (const char* method : {"GET", "POST", "HEAD", "CONNECT"}) {
        TIdCommandHandler& entry = handlers.Add();
        entry.Command = method;
        entry.OnCommand = [](TIdCommand& command) { command.PerformReply = false; };
    }
    SocketPairContext pair;
    const std::string lines[] = {"GET http://example.org/index.html?q=1 HTTP/1.1",
                                 "CONNECT example.org:443 HTTP/1.1"};
    size_t i = 0;
    for (auto _ : state) {
        std::string line = lines[i++ & 1];
        benchmark::DoNotOptimize(handlers.HandleCommand(*pair.context, line));
    }
}
BENCHMARK(RequestLineDispatch);

void UriSplit(benchmark::State& state) {
    const std::string url = "http://user@www.example.org:8080/path/to/some/page.html?query=1&b=two#frag";
    for (auto _ : state) {
        TIdURI uri(url);
        benchmark::DoNotOptimize(uri.GetPathAndParams());
    }
}
BENCHMARK(UriSplit);

void HeaderLookup(benchmark::State& state) {
    TIdHeaderList headers;
    for (const char* line :
         {"Host: www.example.org", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0",
          "Accept: text/html,application/xhtml+xml", "Accept-Language: en-US,en;q=0.5",
          "Accept-Encoding: gzip, deflate", "Connection: keep-alive", "Cookie: a=b; c=d; e=f",
          "Upgrade-Insecure-Requests: 1", "Content-Type: application/x-www-form-urlencoded",
          "Content-Length: 1234"}) {
        headers.Add(line);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(headers.GetValue("content-length"));
        benchmark::DoNotOptimize(headers.IndexOfName("Proxy-Connection"));
    }
}
BENCHMARK(HeaderLookup);

void Socks4Reader(benchmark::State& state) {
    TIdServer<TIdSocksServer> server;
    server.OnAuthenticate = [](TIdSocksServerContext&, bool&) {};
    SocketPairContext pair;
    // SOCKS4a CONNECT to a name, port 443, user id "me" (the version byte is read by the caller).
    const std::string request = std::string("\x01\x01\xbb\x00\x00\x00\x01me\0example.org\0", 22);
    for (auto _ : state) {
        pair.Send(request);
        benchmark::DoNotOptimize(server.ReadSocks4Request(*pair.context));
    }
}
BENCHMARK(Socks4Reader);

void Socks5Reader(benchmark::State& state) {
    TIdServer<TIdSocksServer> server;
    server.OnAuthenticate = [](TIdSocksServerContext&, bool&) {};
    SocketPairContext pair;
    // Methods "no authentication", then CONNECT to a name, port 443.
    const std::string request = std::string("\x01\x00\x05\x01\x00\x03\x0b", 7) + "example.org" + "\x01\xbb";
    for (auto _ : state) {
        pair.Send(request);
        benchmark::DoNotOptimize(server.ReadSocks5Request(*pair.context));
        pair.Drain();  // the method choice
    }
}
BENCHMARK(Socks5Reader);

}  // namespace

BENCHMARK_MAIN();
