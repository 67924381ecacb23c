#pragma once
// The main window: the controls of both proxy services, the activity log, the main menu and the
// tray icon. It forwards every click to the service host and the settings and shows what comes
// back; the logic lives in the cores.

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companion/UpdateCheck.h"
#include "companion/gui/CompanionWindows.h"
#include "host/ServiceHost.h"
#include "host/gui/LogModel.h"
#include "host/gui/TrayLogic.h"
#include "platform/Settings.h"

class QMenu;
class QTimer;

namespace Ui {
class AppForm;
}

// Where the window finds what it reads at creation. Every member left empty takes the running
// program's value; tests point them at their own folders and servers.
struct TAppFormOptions {
    std::string ExecutablePath;  // the version block and the program restarted by Reset to Defaults
    std::string ProgramFolder;   // the first choice of data folder
    std::string AppDataFolder;   // the per-user fallback of the data folder
    std::string RegistryFile;    // the update check's per-user store
    // Makes the update check's thread; the default asks the maker's update service.
    std::function<std::unique_ptr<TChecker>(TUpdateCheckConfig)> CheckerFactory;
    // Whether the desktop has a notification area; unset asks Qt.
    std::optional<bool> TrayAvailable;
    // Replaces the TLS handler of both services (tests).
    std::shared_ptr<TIdServerIOHandler> SSLIOHandler;
};

class TAppForm : public QMainWindow {
    Q_OBJECT

  public:
    explicit TAppForm(TAppFormOptions options = {}, QWidget* parent = nullptr);
    // Stops the running services (every client closed) before anything else goes.
    ~TAppForm() override;

    // Any thread; never waits for the window.
    void LogMessage(const std::string& AMsg);
    // The Language window's choice: not stored.
    void SetLanguageFile(const std::string& fileName);

    // --- what the window shows, for its tests and tools ---
    Ui::AppForm& Controls() { return *ui_; }
    TServiceHost& Host() { return *host_; }
    TLogModel& LogModel() { return *model_; }
    QMenu& PopupMenu1() { return *popupMenu1_; }
    QSystemTrayIcon& TrayIcon1() { return *trayIcon1_; }
    QTimer& TimerChecker() { return *timerChecker_; }
    const TTrayLogic& Tray() const { return tray_; }
    const TCompanionContext& CompanionContext() const { return context_; }
    const std::string& DataFolder() const { return dataFolder_; }

  signals:
    // The window was closed (by the user, Exit, Reset to Defaults or a signal): the program ends.
    void Closed();

  public slots:
    void ButtonHttpClick();
    void Button3Click();
    void CheckBox1Click();
    void CheckBox2Click();
    void CheckBox3Click();
    void CheckBox4Click();
    void CopySelected1Click();
    void CopyAll1Click();
    void Clear1Click();
    void Exit1Click();
    void MinimizetoSystemTray1Click();
    void ResettoDefaults1Click();
    void Help2Click();
    void UpdateNotifications1Click();
    void Language1Click();
    void SendFeedback1Click();
    void About1Click();
    void ApplicationEvents1Minimize();
    void TrayIcon1Click();
    void TimerCheckerTimer();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void FormCreate();
    void CreateHost(THostSettings settings);
    void WireControls();
    void ShowServiceCaptions();
    bool TrayAvailable() const;

    TAppFormOptions options_;
    std::unique_ptr<Ui::AppForm> ui_;
    // The log's view lives longer than the host: connection threads log until the host has stopped
    // them, and the sink must be there for them.
    std::unique_ptr<TLogModel> model_;
    std::unique_ptr<TServiceHost> host_;
    QMenu* popupMenu1_ = nullptr;
    QSystemTrayIcon* trayIcon1_ = nullptr;
    QTimer* timerChecker_ = nullptr;
    TTrayLogic tray_;

    // Shared values of start-up.
    std::string companyName_;
    std::string productName_;
    std::string versionText_;
    std::string dataFolder_;
    std::optional<platform::TSettingsStore> settingsFile_;
    TCompanionContext context_;
    std::unique_ptr<TUpdateCheckTicker> updateTicker_;
};
