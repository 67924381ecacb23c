// proxy-screenshots DIR: renders every window of the desktop program into DIR as PNG files
// (main window, Language, Feedback, About and the update popup). Runs on Qt's offscreen platform
// unless QT_QPA_PLATFORM says otherwise; the main window runs its HTTP service on a loopback port
// for a moment so that its log shows real lines. Nothing leaves the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPixmap>
#include <QSpinBox>
#include <QTableView>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "companion/UpdateCheck.h"
#include "companion/gui/CompanionWindows.h"
#include "host/gui/AppForm.h"
#include "host/gui/FailureBox.h"
#include "platform/Registry.h"
#include "ui_AppForm.h"

namespace {

void RunEvents(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool Save(QWidget& window, const QString& folder, const char* name) {
    window.show();
    RunEvents(400);
    const QString path = QDir(folder).filePath(QString::fromLatin1(name) + ".png");
    const bool saved = window.grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", path.toLocal8Bit().constData());
    window.hide();
    return saved;
}

// One request through the proxy at `proxyPort` to a port where nothing listens: the log gets the
// client's connect, request and disconnect lines.
void OneRequest(uint16_t proxyPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(proxyPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET http://127.0.0.1:1/index.html HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
        [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[1024];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    ::close(fd);
}

// A loopback port nobody listens on at the moment.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TProxyApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("proxy-screenshots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    TAppFormOptions options;
    options.ProgramFolder = work.string();
    options.AppDataFolder = work.string();
    options.RegistryFile = (work / "registry.ini").string();
    {
        platform::TRegistry registry(options.RegistryFile);
        StoreShowUpdate(registry, "QUENDRA - Proxy Server", false);
    }

    bool ok = true;
    {
        TAppForm form(options);
        form.show();
        RunEvents(200);
        form.Controls().SpinEdit1->setValue(FreePort());
        form.ButtonHttpClick();
        form.Controls().SpinEdit2->setValue(FreePort());
        form.Button3Click();
        if (const uint16_t port = form.Host().HttpBoundPort(); port != 0) OneRequest(port);
        RunEvents(300);
        ok &= Save(form, folder, "main-window");
        {
            // The Help menu as it drops down from the menu bar.
            form.show();
            RunEvents(100);
            QMenu& menu = *form.Controls().Help1;
            menu.popup(form.mapToGlobal(QPoint(0, 0)));
            RunEvents(300);
            const QString path = QDir(folder).filePath(QStringLiteral("help-menu.png"));
            const bool saved = menu.grab().save(path);
            std::printf("%s %s\n", saved ? "wrote" : "could not write", path.toLocal8Bit().constData());
            ok &= saved;
            menu.hide();
        }

        const TCompanionContext& context = form.CompanionContext();
        {
            TTranslateForm window(context, &form);
            ok &= Save(window, folder, "language-window");
        }
        {
            TFeedbackForm window(context, &form);
            ok &= Save(window, folder, "feedback-window");
        }
        {
            TAboutBox window(context, &form);
            ok &= Save(window, folder, "about-window");
        }
        {
            TNewVer window(context, "1.3", "");
            // The popup frees itself when it closes; this one lives on the stack.
            window.setAttribute(Qt::WA_DeleteOnClose, false);
            ok &= Save(window, folder, "update-popup");
        }
    }
    std::filesystem::remove_all(work);
    return ok ? 0 : 1;
}
