// The main window under load: the store holds 100000 lines, and HTTP clients go through the
// proxy at a steady rate (each leaves three lines: connect, request, disconnect). Every 10 ms a
// probe posts an event to the window's thread and measures how long the event loop takes to run
// it. Prints the probe delays without load and under load.
//
//   gui_responsiveness_bench [--seconds N] [--rate LINES_PER_SECOND] [--preload LINES]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise. Traffic stays on
// loopback; the load stops after N seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "companion/UpdateCheck.h"
#include "host/gui/AppForm.h"
#include "host/gui/FailureBox.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "ui_AppForm.h"

namespace {

using Clock = std::chrono::steady_clock;

// Binds to loopback with the port left at 0 in the zeroed address, so the kernel picks a free
// port, and getsockname then reads it back into `port`. Any failure ends the program with status
// 1.
int Listen(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Returns a connected loopback socket, or -1 after closing it when the connection fails, so the
// load loop can skip that request and keep to its schedule.
int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or an error occurs, so the caller waits for the whole reply before
// closing; the bytes are thrown away.
void DrainAndClose(int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
}

// A loopback origin that answers every request with a short body, until stopped.
class Origin {
  public:
    Origin() : fd_(Listen(port_)) {
        thread_ = std::thread([this] {
            for (;;) {
                // accept4 fails once the destructor shuts the listening socket down, which ends
                // the loop and lets join return.
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                // Reads one byte at a time until the blank line after the header, or until the
                // client stops sending; the request is never parsed.
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
                const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
                // `sizeof reply - 1` leaves out the terminating NUL, and MSG_NOSIGNAL keeps a
                // client that has already gone from raising SIGPIPE.
                [[maybe_unused]] ssize_t sent = ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    // The shutdown comes first so that the accept blocked in the thread wakes up; otherwise join
    // would wait forever.
    ~Origin() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

  private:
    uint16_t port_ = 0;
    int fd_;
    std::thread thread_;
};

struct Stats {
    size_t Count = 0;
    double P50 = 0, P90 = 0, P99 = 0, Max = 0;
};

// Takes its copy by value, so sorting leaves the caller's vector alone. Quantile q picks index q ×
// size, capped at the last element: for 10 delays p50 is index 5, p90 index 9 and p99 index min(9,
// 9) = 9, the same as Max. An empty vector gives all zeros.
Stats Summarise(std::vector<double> delays) {
    Stats stats;
    stats.Count = delays.size();
    if (delays.empty()) return stats;
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) {
        return delays[std::min(delays.size() - 1, static_cast<size_t>(q * delays.size()))];
    };
    stats.P50 = at(0.50);
    stats.P90 = at(0.90);
    stats.P99 = at(0.99);
    stats.Max = delays.back();
    return stats;
}

// Runs the event loop for `seconds`, probing every 10 ms; answers the delays in milliseconds.
std::vector<double> Probe(double seconds) {
    std::vector<double> delays;
    QTimer probe;
    probe.setInterval(10);
    // Each probe measures how long a queued call waits between being posted from the timer and
    // being run by the same loop. The timer itself fires only when the loop is free, so a loop
    // that is kept busy shows up as large delays.
    QObject::connect(&probe, &QTimer::timeout, [&delays] {
        const auto posted = Clock::now();
        QMetaObject::invokeMethod(
            qApp,
            [&delays, posted] {
                delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            },
            Qt::QueuedConnection);
    });
    probe.start();
    QElapsedTimer elapsed;
    // processEvents runs in a loop with a 5 ms budget per call until the time is up, standing in
    // for the application's own event loop.
    elapsed.start();
    while (elapsed.elapsed() < seconds * 1000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    probe.stop();
    // After the timer stops, one more pass runs the probes that are still queued. Their delays are
    // recorded before `delays`, which the lambdas hold by reference, goes out of scope.
    QApplication::processEvents();
    return delays;
}

void Print(const char* name, const Stats& stats) {
    std::printf("%-28s probes %6zu   p50 %7.2f ms   p90 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", name,
                stats.Count, stats.P50, stats.P90, stats.P99, stats.Max);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    double rate = 1000;  // lines per second
    long preload = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = std::atof(argv[++i]);
        } else if (arg == "--preload" && i + 1 < argc) {
            preload = std::atol(argv[++i]);
        } else {
            std::printf("usage: %s [--seconds N] [--rate LINES_PER_SECOND] [--preload LINES]\n", argv[0]);
            return arg == "--help" ? 0 : 2;
        }
    }
    // Keeps the run between 1 s and 10 min. The lower bound on the rate keeps the request interval
    // 3 / rate at most one second. Preload is not clamped; zero or a negative value writes
    // nothing.
    seconds = std::clamp(seconds, 1.0, 600.0);
    rate = std::clamp(rate, 3.0, 100000.0);

    // The platform must be chosen before the application object is created; a QT_QPA_PLATFORM that
    // is already set is left as it is.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TProxyApplication app(argc, argv);

    // A folder named after the process id keeps concurrent runs apart. The form's program, data
    // and registry files all go there, and the folder is removed after the form is destroyed.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("gui-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    TAppFormOptions options;
    options.ProgramFolder = folder.string();
    options.AppDataFolder = folder.string();
    options.RegistryFile = (folder / "registry.ini").string();
    {
        platform::TRegistry registry(options.RegistryFile);
        StoreShowUpdate(registry, "QUENDRA - Proxy Server", false);
    }
    std::vector<double> idle, loaded;
    long requests = 0;
    size_t linesBefore = 0, linesAfter = 0;
    {
        TAppForm form(options);
        form.show();

        // The full store, written from another thread as the services would.
        QElapsedTimer fill;
        fill.start();
        // The writer thread is joined before anything else runs, so the fill time covers the
        // writes only. processEvents then gives the window one pass before its row count is read.
        std::thread([&form, preload] {
            for (long i = 0; i < preload; ++i)
                form.LogMessage("GET http://127.0.0.1/preloaded/" + std::to_string(i) + " HTTP/1.1");
        }).join();
        QApplication::processEvents();
        std::printf("preloaded %ld lines in %lld ms; the view shows %d rows\n", preload,
                    static_cast<long long>(fill.elapsed()), form.Controls().ListView1->model()->rowCount());

        // A two-second baseline with no traffic.
        idle = Probe(2);

        Origin origin;
        form.Controls().SpinEdit1->setValue(0);
        // The same handler is called again after the load to stop the service. A bound port of 0
        // is taken to mean the service did not start.
        form.ButtonHttpClick();
        const uint16_t proxyPort = form.Host().HttpBoundPort();
        if (proxyPort == 0) {
            std::fprintf(stderr, "the HTTP service did not start\n");
            return 1;
        }
        // First + Count is the position just past the newest line. The difference with the later
        // value therefore counts the lines written during the load even if First has moved.
        linesBefore = form.Host().Log().Extent().First + form.Host().Log().Extent().Count;

        // Three lines per request: `rate` lines a second is rate / 3 requests a second.
        std::atomic<bool> stop{false};
        std::thread load([&] {
            // The interval is the time per request: at the default 1000 lines a second it is 3 ms,
            // about 333 requests a second.
            const auto interval = std::chrono::duration<double>(3.0 / rate);
            auto next = Clock::now();
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                                        "/load HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            while (!stop && Clock::now() < end) {
                const int fd = Connect(proxyPort);
                if (fd >= 0) {
                    [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    DrainAndClose(fd);
                    // `requests` is a plain counter that only this thread writes; main reads it
                    // after join.
                    ++requests;
                }
                // The schedule advances from the previous target rather than from now, so slow
                // requests do not make the rate drift. When the loop falls behind, sleep_until
                // returns at once and it catches up.
                next += std::chrono::duration_cast<Clock::duration>(interval);
                std::this_thread::sleep_until(next);
            }
        });
        // The probe runs on this thread for the same time as the load. `stop` ends the load thread
        // if it is still running when the probe finishes.
        loaded = Probe(seconds);
        stop = true;
        load.join();
        form.ButtonHttpClick();
        QApplication::processEvents();
        linesAfter = form.Host().Log().Extent().First + form.Host().Log().Extent().Count;
        // Lines per second is taken over the configured time, not over the time the load actually
        // took.
        std::printf("load: %ld requests in %.0f s, %zu lines (%.0f lines/s); store %zu lines, view %d rows\n",
                    requests, seconds, linesAfter - linesBefore, (linesAfter - linesBefore) / seconds,
                    form.Host().Log().Count(), form.Controls().ListView1->model()->rowCount());
    }
    // remove_all runs after the block has destroyed the form, and the two summaries print last.
    std::filesystem::remove_all(folder);
    Print("event delay, idle", Summarise(idle));
    Print("event delay, under load", Summarise(loaded));
    return 0;
}
