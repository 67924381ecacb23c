#pragma once
// What the window tests share: the application object on the offscreen platform, private folders
// for each window, captured message boxes and opened addresses, and waiting on the event loop.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/gui/AppForm.h"
#include "tests/platform/TestSupport.h"

namespace guitest {

// What a shell command writes to standard output (and whatever it redirects there).
inline std::string CommandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Runs the event loop until `ready()` holds; the limit only keeps a broken build from hanging.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
        if (timer.elapsed() > limit.count()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Records the message boxes and the opened addresses instead of showing them.
class DesktopRecorder {
  public:
    DesktopRecorder();
    ~DesktopRecorder();
    std::vector<QString> Messages;
    std::vector<QString> Titles;
    std::vector<QUrl> OpenedUrls;
};

// A window built in its own folders: the program folder (the data folder), the per-user folder and
// the registry file. The update check is switched off in the registry so that it asks nobody.
class FormFolders {
  public:
    FormFolders();
    TAppFormOptions Options() const;
    std::string SettingsFile() const { return folder / "settings.ini"; }
    std::string RegistryFile() const { return folder / "registry.ini"; }
    testsupport::TempDir folder;
};

}  // namespace guitest
