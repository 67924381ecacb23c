// proxy-server: the desktop program. Holds the named mutex, builds the main window and runs the
// event loop until the window closes; then the window goes, stopping every running service and
// closing every client before the process ends. SIGTERM and SIGINT close the window as the user
// would.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>

#include "host/gui/AppForm.h"
#include "host/gui/FailureBox.h"
#include "platform/NamedMutex.h"

namespace {

// The self-pipe: the signal handler writes one byte, the event loop reads it.
std::array<int, 2> signalPipe{-1, -1};

extern "C" void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(signalPipe[0], &byte, 1);
    errno = saved;
}

void CatchTerminationSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe.data()) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Held until the process ends; never tested by the program itself.
    const platform::TNamedMutex mutex("QUENDRA_Proxy_Server");

    TProxyApplication app(argc, argv);
    app.setDesktopFileName(QStringLiteral("proxy-server"));
    // The program ends when the main window closes, whatever other window (the update popup) is up.
    app.setQuitOnLastWindowClosed(false);

    CatchTerminationSignals();

    int result = 0;
    {
        TAppForm AppForm;
        QObject::connect(&AppForm, &TAppForm::Closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

        std::unique_ptr<QSocketNotifier> signalNotifier;
        if (signalPipe[1] >= 0) {
            signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
            QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &AppForm, [&AppForm] {
                char bytes[16];
                while (::read(signalPipe[1], bytes, sizeof bytes) > 0) {
                }
                AppForm.close();
            });
        }

        AppForm.show();
        result = app.exec();
        // Leaving this block destroys the window: running services stop, their clients are closed
        // and every connection thread has ended before the process does.
    }
    return result;
}
