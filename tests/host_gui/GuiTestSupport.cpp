/*
 * Test helpers for the window tests. DesktopRecorder installs message and address hooks that
 * append to its vectors, and clears both hooks when it is destroyed. FormFolders first turns the
 * update prompt off in a registry file inside its temporary folder. Options then points a form at
 * that folder.
 */
#include "tests/host_gui/GuiTestSupport.h"

#include "companion/UpdateCheck.h"
#include "companion/gui/Desktop.h"
#include "platform/Files.h"
#include "platform/Registry.h"

namespace guitest {

DesktopRecorder::DesktopRecorder() {
    SetMessageHook([this](const TMessage& message) {
        Messages.push_back(message.Text);
        Titles.push_back(message.Title);
    });
    SetOpenUrlHook([this](const QUrl& url) { OpenedUrls.push_back(url); });
}

DesktopRecorder::~DesktopRecorder() {
    // Reset so that no later message or address reaches a recorder that no longer exists.
    SetMessageHook(nullptr);
    SetOpenUrlHook(nullptr);
}

FormFolders::FormFolders() {
    platform::TRegistry registry(RegistryFile());
    StoreShowUpdate(registry, "QUENDRA - Proxy Server", false);
}

TAppFormOptions FormFolders::Options() const {
    TAppFormOptions options;
    options.ExecutablePath = platform::ExecutablePath();
    options.ProgramFolder = folder.Path();
    options.AppDataFolder = folder / "appdata";
    options.RegistryFile = RegistryFile();
    options.CheckerFactory = [](TUpdateCheckConfig config) {
        // Nobody to ask: a refused loopback port.
        config.ServiceHost = "127.0.0.1:1";
        return std::make_unique<TChecker>(std::move(config));
    };
    return options;
}

}  // namespace guitest
