/*
 * Drives the proxy server's main window, TAppForm, in-process through its controls and handlers:
 * captions and defaults, starting and stopping the HTTP and SOCKS services, the log list and its
 * clipboard commands, minimising to the tray, stored settings, the update check and the modal help
 * windows. Each test builds its form from FormFolders options, so the settings file, registry file
 * and data folder live in folders of the fixture's own. DesktopRecorder's Messages, Titles and
 * OpenedUrls lists are read to see what the form reported or opened. Network effects are checked
 * with loopback peers, curl and small local servers, and anything that arrives later is awaited
 * with WaitFor.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <thread>

#include "companion/UpdateCheck.h"
#include "companion/Website.h"
#include "companion/gui/Desktop.h"
#include "host/gui/AppForm.h"
#include "host/gui/FailureBox.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/companion/LocalServer.h"
#include "tests/host/LoopbackServers.h"
#include "tests/host_gui/GuiTestSupport.h"
#include "tests/runtime/Loopback.h"
#include "ui_AppForm.h"

namespace {

using guitest::DesktopRecorder;
using guitest::FormFolders;
using guitest::WaitFor;
using testing_loopback::Peer;

// The lines the window shows, top to bottom.
std::vector<std::string> ShownLines(TAppForm& form) {
    std::vector<std::string> lines;
    // Column 0 holds the 19-character time and column 1 the message text, so only the text is
    // collected, in row order.
    const QAbstractItemModel& model = *form.Controls().ListView1->model();
    for (int row = 0; row < model.rowCount(); ++row)
        lines.push_back(model.index(row, 1).data().toString().toStdString());
    return lines;
}

// Takes a fresh snapshot on each call, so WaitFor predicates can poll it while lines from
// connection threads keep arriving.
bool Shows(TAppForm& form, const std::string& line) {
    const std::vector<std::string> lines = ShownLines(form);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A port nobody listens on at the moment.
uint16_t FreePort() {
    // The listener is destroyed on return, releasing the port the system chose; another process
    // could take it before the caller binds it.
    testing_loopback::Listener listener;
    return listener.Port();
}

// curl through the HTTP proxy at `proxyPort`; answers the body.
std::string CurlThroughProxy(uint16_t proxyPort, uint16_t originPort) {
    // --noproxy '' keeps proxy variables in the environment from overriding -x, and 2>&1 puts
    // curl's own errors into the returned text, so a failed comparison shows why.
    const std::string command =
        "curl -s --max-time 20 --noproxy '' -x http://127.0.0.1:" + std::to_string(proxyPort) +
        " http://127.0.0.1:" + std::to_string(originPort) + "/a 2>&1";
    return guitest::CommandOutput(command);
}

// Both members are rebuilt for every test. Each form is a local of its test, so it is destroyed
// before the recorder and the folders it uses.
class AppFormTest : public ::testing::Test {
  protected:
    DesktopRecorder desktop;
    FormFolders folders;
};

TEST_F(AppFormTest, CaptionAndControlsAsDesigned) {
    TAppForm form(folders.Options());
    Ui::AppForm& ui = form.Controls();
    EXPECT_EQ(form.windowTitle(), "QUENDRA - Proxy Server");
    EXPECT_EQ(ui.ButtonHttp->text(), "Start");
    EXPECT_EQ(ui.Button3->text(), "Start");
    EXPECT_EQ(ui.SpinEdit1->value(), 8080);
    EXPECT_EQ(ui.SpinEdit2->value(), 1080);
    for (QCheckBox* box : {ui.CheckBox1, ui.CheckBox2, ui.CheckBox3, ui.CheckBox4})
        EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(ui.MinimizetoSystemTray1->isChecked());
    EXPECT_TRUE(ui.UpdateNotifications1->isChecked());
    // The item stays disabled until the update check has finished; see
    // UpdateNotificationsEnabledOnlyAfterTheCheck.
    EXPECT_FALSE(ui.UpdateNotifications1->isEnabled());
    // The Language item is hidden, yet HelpMenuOpensTheCompanionWindowsModally shows that
    // triggering it still opens its window.
    EXPECT_FALSE(ui.Language1->isVisible());
    EXPECT_EQ(form.DataFolder(), folders.folder.Path() + "/");
    // The version comes from the executable named in the options;
    // MissingVersionBlockStillComesUpUsable covers a file without one.
    EXPECT_EQ(form.CompanionContext().VersionText, "1.2");
    EXPECT_FALSE(form.TrayIcon1().isVisible());
    EXPECT_TRUE(desktop.Messages.empty());
}

TEST_F(AppFormTest, ButtonHttpStartsAndStopsTheService) {
    TAppForm form(folders.Options());
    Ui::AppForm& ui = form.Controls();
    const uint16_t port = FreePort();
    ui.SpinEdit1->setValue(port);

    // The click handler binds synchronously, so the caption and the first log line are already
    // there when it returns.
    QTest::mouseClick(ui.ButtonHttp, Qt::LeftButton);
    ASSERT_EQ(ui.ButtonHttp->text(), "Stop")
        << (desktop.Messages.empty() ? "" : desktop.Messages[0].toStdString());
    EXPECT_EQ(form.Host().HttpBoundPort(), port);
    EXPECT_EQ(ShownLines(form),
              std::vector<std::string>{"HTTP Proxy Server started on port " + std::to_string(port)});

    testing_servers::Origin origin;
    EXPECT_EQ(CurlThroughProxy(port, origin.Port()), "hello");
    // Disconnection is logged only after curl has finished, so it is awaited. Once it is there,
    // the earlier connect line is checked without waiting.
    EXPECT_TRUE(WaitFor([&] { return Shows(form, "HTTP Proxy Client disconnected: 127.0.0.1"); }));
    EXPECT_TRUE(Shows(form, "HTTP Proxy Client connected: 127.0.0.1"));

    QTest::mouseClick(ui.ButtonHttp, Qt::LeftButton);
    EXPECT_EQ(ui.ButtonHttp->text(), "Start");
    EXPECT_EQ(ShownLines(form).back(), "HTTP Proxy Server stopped");
    EXPECT_TRUE(desktop.Messages.empty());
}

TEST_F(AppFormTest, PortInUseShowsTheBoxAndKeepsStart) {
    TAppForm form(folders.Options());
    Ui::AppForm& ui = form.Controls();
    // Someone else listens on every address of the port.
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address binds INADDR_ANY with port 0, so the kernel picks the port; getsockname
    // reads it back in network byte order, hence the ntohs below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    ui.SpinEdit2->setValue(ntohs(address.sin_port));

    // The busy socket stays open across the click so the bind fails. It is closed before the
    // asserts so a failed assert does not leak it.
    QTest::mouseClick(ui.Button3, Qt::LeftButton);
    ::close(busy);
    ASSERT_EQ(desktop.Messages.size(), 1u);
    EXPECT_EQ(desktop.Messages[0], "Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(desktop.Titles[0], "Proxy Server");
    EXPECT_EQ(ui.Button3->text(), "Start");
    // A failed start logs nothing, and the button keeps "Start", so the user can simply try again.
    EXPECT_TRUE(ShownLines(form).empty());
}

// The SOCKS4 CONNECT request for `port` on 127.0.0.1; answers the reply code (0x5A granted).
int Socks4Connect(uint16_t proxyPort, uint16_t port) {
    Peer client = Peer::ConnectTo(proxyPort);
    // Version 4, command 1, the port high byte first (port 5000 = 0x1388 gives 0x13, 0x88), then
    // the four address bytes; the user id follows, ended by a zero byte.
    std::string request{4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff), 127, 0, 0, 1};
    request += std::string("user") + '\0';
    client.Send(request);
    const std::string reply = client.ReceiveExactly(8);
    // The reply is 8 bytes with the status in byte 1. A short or closed reply gives -1, which also
    // differs from 0x5A.
    return reply.size() == 8 ? static_cast<unsigned char>(reply[1]) : -1;
}

TEST_F(AppFormTest, Socks4BoxAppliesWhileTheServiceRuns) {
    TAppForm form(folders.Options());
    Ui::AppForm& ui = form.Controls();
    // Port 0 lets the system choose; the bound port is read back from the host.
    ui.SpinEdit2->setValue(0);
    QTest::mouseClick(ui.Button3, Qt::LeftButton);
    ASSERT_EQ(ui.Button3->text(), "Stop");
    const uint16_t port = form.Host().SocksBoundPort();
    testing_servers::EchoTarget target;

    EXPECT_EQ(Socks4Connect(port, target.Port()), 0x5A);
    // Unchecking while the service runs takes effect on the next request without a restart.
    // EXPECT_NE accepts any refusal, including a closed connection.
    QTest::mouseClick(ui.CheckBox1, Qt::LeftButton);
    EXPECT_FALSE(ui.CheckBox1->isChecked());
    EXPECT_NE(Socks4Connect(port, target.Port()), 0x5A);
    QTest::mouseClick(ui.CheckBox1, Qt::LeftButton);
    EXPECT_EQ(Socks4Connect(port, target.Port()), 0x5A);
    QTest::mouseClick(ui.Button3, Qt::LeftButton);
    EXPECT_EQ(ui.Button3->text(), "Start");
}

TEST_F(AppFormTest, CopySelectedCopyAllAndClear) {
    TAppForm form(folders.Options());
    QTableView& view = *form.Controls().ListView1;
    QClipboard& clipboard = *QApplication::clipboard();
    clipboard.setText("before");

    // With no row selected the clipboard is not touched, unlike Copy All, which writes empty text
    // for an empty log.
    form.CopySelected1Click();  // nothing selected: the clipboard keeps its text
    EXPECT_EQ(clipboard.text(), "before");
    form.CopyAll1Click();  // an empty log copies empty text
    EXPECT_EQ(clipboard.text(), "");

    form.LogMessage("first line");
    form.LogMessage("second line");
    ASSERT_EQ(view.model()->rowCount(), 2);
    const std::string time = view.model()->index(1, 0).data().toString().toStdString();
    EXPECT_EQ(time.size(), 19u);

    view.selectRow(1);
    form.CopySelected1Click();
    // One selected row copies as time, a space and the text, with no line end.
    EXPECT_EQ(clipboard.text().toStdString(), time + " second line");

    form.CopyAll1Click();
    const std::string all = clipboard.text().toStdString();
    // Copy All ends every row, the last included, with CRLF. The first row's time is taken from
    // log record 0 because it may differ from the second's.
    EXPECT_EQ(all, form.Host().Log().Record(0)->FLogTime + " first line\r\n" + time + " second line\r\n");

    // The pop-up menu carries the three commands and a separator.
    const QList<QAction*> items = form.PopupMenu1().actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), "Copy Selected");
    EXPECT_EQ(items[1]->text(), "Copy All");
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(items[3]->text(), "Clear");

    // Clear empties both the view and the host's log, so a later line shows as the only row.
    items[3]->trigger();
    EXPECT_EQ(view.model()->rowCount(), 0);
    EXPECT_EQ(form.Host().Log().Count(), 0u);
    form.LogMessage("after clear");
    EXPECT_EQ(ShownLines(form), std::vector<std::string>{"after clear"});
}

TEST_F(AppFormTest, LinesFromOtherThreadsArriveQueuedAndNeverScroll) {
    TAppForm form(folders.Options());
    // The small height makes 100 rows overflow the view, giving the scroll bar a non-zero maximum
    // to check against.
    form.resize(675, 300);
    form.show();
    QTableView& view = *form.Controls().ListView1;
    for (int i = 0; i < 100; ++i) form.LogMessage("line " + std::to_string(i));
    ASSERT_EQ(view.model()->rowCount(), 100);
    ASSERT_TRUE(WaitFor([&] { return view.verticalScrollBar()->maximum() > 0; }));

    constexpr int kThreads = 4, kLines = 2500;
    {
        // The jthreads join at the end of this block, so all 10000 calls have returned before the
        // row count below is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&form] {
                for (int i = 0; i < kLines; ++i) form.LogMessage("from a thread");
            });
    }
    // Nothing shown yet: the updates wait for the event loop.
    EXPECT_EQ(view.model()->rowCount(), 100);
    // WaitFor polls until every queued update has been delivered: 100 + 4 × 2500 = 10100 rows.
    ASSERT_TRUE(WaitFor([&] { return view.model()->rowCount() == 100 + kThreads * kLines; }));
    EXPECT_EQ(form.Host().Log().Count(), static_cast<size_t>(100 + kThreads * kLines));
    // Appending never moves the view, so it stays at the top where it started.
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
}

TEST_F(AppFormTest, LinesPastTheCapLeaveTheTopOfTheView) {
    // The host's settings come from settings.ini in the data folder.
    {
        // The file has to exist before the form is built because the host reads it at
        // construction.
        FILE* file = std::fopen(folders.SettingsFile().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("[Log]\r\nMaxLines=10\r\n", file);
        std::fclose(file);
    }
    TAppForm form(folders.Options());
    QTableView& view = *form.Controls().ListView1;
    // Writing from another thread and joining puts all 25 lines in the queue before the view
    // catches up with the log.
    std::jthread([&form] {
        for (int i = 0; i < 25; ++i) form.LogMessage("line " + std::to_string(i));
    }).join();
    ASSERT_TRUE(
        WaitFor([&] { return static_cast<size_t>(view.model()->rowCount()) == form.Host().Log().Count(); }));
    const std::vector<std::string> shown = ShownLines(form);
    ASSERT_FALSE(shown.empty());
    // The test only bounds the rows by MaxLines, so trimming may leave fewer than 10.
    EXPECT_LE(shown.size(), 10u);
    EXPECT_EQ(shown.back(), "line 24");
    // The top row is the oldest record the log still keeps: lines past the cap are removed from
    // the top, and the newest stays last.
    EXPECT_EQ(shown.front(), form.Host().Log().Record(0)->FLogLine);
}

TEST_F(AppFormTest, TrayOptionToggledAndStored) {
    {
        TAppForm form(folders.Options());
        QAction& item = *form.Controls().MinimizetoSystemTray1;
        // Triggering toggles the check and writes the whole settings file at once; the exact
        // content is compared below.
        item.trigger();
        EXPECT_TRUE(item.isChecked());
        const std::optional<std::string> text = platform::ReadWholeFile(folders.SettingsFile());
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "\xEF\xBB\xBF[Settings]\r\nMinimizeToSystemTray=ON\r\n\r\n");
    }
    {
        // A second form reads the stored ON at construction; unchecking it then rewrites the file
        // with OFF.
        TAppForm form(folders.Options());
        QAction& item = *form.Controls().MinimizetoSystemTray1;
        EXPECT_TRUE(item.isChecked());
        item.trigger();
        EXPECT_FALSE(item.isChecked());
        EXPECT_NE(platform::ReadWholeFile(folders.SettingsFile())->find("MinimizeToSystemTray=OFF"),
                  std::string::npos);
    }
    EXPECT_TRUE(desktop.Messages.empty());
}

TEST_F(AppFormTest, MinimiseToTrayAndRestore) {
    TAppFormOptions options = folders.Options();
    // TrayAvailable is forced on so the test does not depend on the desktop offering a tray.
    options.TrayAvailable = true;
    TAppForm form(options);
    form.Controls().MinimizetoSystemTray1->trigger();
    form.show();
    // Waiting for exposure makes the minimise a real window state change the form reacts to.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    form.showMinimized();
    // The form reacts to the state change after the event loop runs, hiding itself and showing the
    // tray icon.
    ASSERT_TRUE(WaitFor([&] { return form.Tray().State() == TFormState::HiddenInTray; }));
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.Tray().IconVisible());
    EXPECT_EQ(form.TrayIcon1().toolTip(), "QUENDRA - Proxy Server");

    // Restoring from the icon shows the window normally again and hides the icon.
    form.TrayIcon1Click();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
    EXPECT_FALSE(form.Tray().IconVisible());
    EXPECT_EQ(form.Tray().State(), TFormState::Normal);
}

TEST_F(AppFormTest, MinimiseWithoutTrayOrOptionStaysOnTheTaskBar) {
    struct Case {
        bool option;
        bool trayAvailable;
    };
    // The option off with a tray, and the option on without one: a missing tray or a missing
    // option each keep the window on the task bar. SCOPED_TRACE labels them "0/1" and "1/0".
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::to_string(c.option) + "/" + std::to_string(c.trayAvailable));
        TAppFormOptions options = folders.Options();
        options.TrayAvailable = c.trayAvailable;
        TAppForm form(options);
        form.Controls().MinimizetoSystemTray1->setChecked(c.option);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.showMinimized();
        ASSERT_TRUE(WaitFor([&] { return form.Tray().State() == TFormState::Minimised; }));
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.isMinimized());
        EXPECT_FALSE(form.Tray().IconVisible());
    }
}

TEST_F(AppFormTest, OnlineHelpOpensTheProductsHelpPage) {
    TAppForm form(folders.Options());
    form.Controls().Help2->trigger();
    ASSERT_EQ(desktop.OpenedUrls.size(), 1u);
    // The address is built from MakerWebsiteHost, so the test follows that function rather than a
    // fixed host.
    EXPECT_EQ(desktop.OpenedUrls[0].toString().toStdString(),
              "http://" + MakerWebsiteHost() + "/help/proxy-server/");
    EXPECT_EQ(form.Controls().Help2->shortcut(), QKeySequence(Qt::Key_F1));
}

TEST_F(AppFormTest, UpdateNotificationsEnabledOnlyAfterTheCheck) {
    TAppForm form(folders.Options());
    QAction& item = *form.Controls().UpdateNotifications1;
    EXPECT_TRUE(form.TimerChecker().isActive());
    // The timer ticks every 1000 ms while the check runs.
    EXPECT_EQ(form.TimerChecker().interval(), 1000);

    form.TimerCheckerTimer();  // the first tick starts the check and does nothing else
    EXPECT_FALSE(item.isEnabled());
    // The handler is called directly in the predicate so the test need not wait a second per tick.
    // A later tick finds the result, enables the item and stops the timer.
    ASSERT_TRUE(WaitFor([&] {
        form.TimerCheckerTimer();
        return item.isEnabled();
    }));
    EXPECT_FALSE(form.TimerChecker().isActive());
    EXPECT_FALSE(item.isChecked());  // notifications were off in the store

    // Triggering stores the choice in the registry under the caption, read back through a store
    // opened fresh on the same file.
    item.trigger();
    EXPECT_TRUE(item.isChecked());
    platform::TRegistry registry(folders.RegistryFile());
    TUpdateStateStore store(registry, "QUENDRA - Proxy Server");
    store.Open();
    EXPECT_EQ(store.ReadShowUpdate(), 1);
}

TEST_F(AppFormTest, AnOfferedUpdateShowsThePopupAfterTheCheck) {
    {
        platform::TRegistry registry(folders.RegistryFile());
        // Stored before the form is built, so the finished check shows its popup.
        StoreShowUpdate(registry, "QUENDRA - Proxy Server", true);
    }
    // The https attempt fails at once on this plain server; the http one gets the reply.
    testsupport::LocalServer service(testsupport::Always(
        "<version>9.9</version>\r\n<url>http://127.0.0.1/get</url>\r\n<message>m</message>\r\n"
        "<result>1</result>\r\n"));
    TAppFormOptions options = folders.Options();
    // The factory receives the form's config by value and only points its service host at the
    // local server.
    options.CheckerFactory = [&service](TUpdateCheckConfig config) {
        config.ServiceHost = service.HostPort();
        return std::make_unique<TChecker>(std::move(config));
    };
    TAppForm form(options);
    // Searches the top-level widgets afresh on each call, since the popup is created and deleted
    // while the test runs.
    auto popups = [] {
        std::vector<TNewVer*> found;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* popup = qobject_cast<TNewVer*>(widget)) found.push_back(popup);
        return found;
    };
    EXPECT_TRUE(popups().empty());
    ASSERT_TRUE(WaitFor([&] {
        form.TimerCheckerTimer();
        return form.Controls().UpdateNotifications1->isEnabled();
    }));
    EXPECT_TRUE(form.Controls().UpdateNotifications1->isChecked());
    ASSERT_EQ(popups().size(), 1u);
    EXPECT_EQ(popups()[0]->LinkAddress(), "http://127.0.0.1/get");
    popups()[0]->close();  // it deletes itself
    ASSERT_TRUE(WaitFor([&] {
        // Posted deferred deletions are delivered on each poll, so the popup's self-deletion
        // completes before the list is checked.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return popups().empty();
    }));
}

TEST_F(AppFormTest, HelpMenuOpensTheCompanionWindowsModally) {
    TAppForm form(folders.Options());
    std::vector<std::string> shown;
    // The hook receives each modal dialog in place of running it; the test records its class name.
    SetModalHook([&shown](QDialog& dialog) { shown.push_back(dialog.metaObject()->className()); });
    form.Controls().Language1->trigger();
    form.Controls().SendFeedback1->trigger();
    form.Controls().About1->trigger();
    // Cleared so dialogs in later tests are not intercepted.
    SetModalHook(nullptr);
    EXPECT_EQ(shown, (std::vector<std::string>{"TTranslateForm", "TFeedbackForm", "TAboutBox"}));
}

TEST_F(AppFormTest, ResetToDefaultsAnsweredNoChangesNothing) {
    TAppForm form(folders.Options());
    // Triggering writes the settings file, so the test can see that answering No leaves it in
    // place.
    form.Controls().MinimizetoSystemTray1->trigger();
    form.show();
    QString question;
    SetModalHook([&question](QDialog& dialog) {
        question = static_cast<QMessageBox&>(dialog).text();
        // Setting the result stands for the user's answer in the question box.
        dialog.setResult(QMessageBox::No);
    });
    form.Controls().ResettoDefaults1->trigger();
    SetModalHook(nullptr);
    EXPECT_EQ(question, "Restart Application?");
    EXPECT_TRUE(platform::FileExists(folders.SettingsFile()));
    EXPECT_TRUE(form.isVisible());
}

TEST_F(AppFormTest, MissingVersionBlockStillComesUpUsable) {
    TAppFormOptions options = folders.Options();
    // A file that is not an executable, so no version block can be read from it.
    const std::string plain = folders.folder / "no-version";
    {
        FILE* file = std::fopen(plain.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("not an executable", file);
        std::fclose(file);
    }
    options.ExecutablePath = plain;
    TAppForm form(options);
    // One message box reports the missing block; the form still comes up, and its caption's parts
    // are empty around the separator.
    ASSERT_EQ(desktop.Messages.size(), 1u);
    EXPECT_EQ(form.windowTitle(), " - ");
    EXPECT_EQ(form.DataFolder(), folders.folder.Path() + "/");

    // The services and the settings work all the same.
    form.Controls().SpinEdit1->setValue(0);
    QTest::mouseClick(form.Controls().ButtonHttp, Qt::LeftButton);
    EXPECT_EQ(form.Controls().ButtonHttp->text(), "Stop");
    form.Controls().MinimizetoSystemTray1->trigger();
    EXPECT_TRUE(platform::FileExists(folders.SettingsFile()));
    // Still one message: starting the service and writing the settings raised no further box.
    EXPECT_EQ(desktop.Messages.size(), 1u);
}

TEST_F(AppFormTest, ClosingWithClientsConnectedClosesThemFirst) {
    // Declared outside the block so the connection outlives the form.
    std::optional<Peer> client;
    {
        TAppForm form(folders.Options());
        form.Controls().SpinEdit1->setValue(0);
        QTest::mouseClick(form.Controls().ButtonHttp, Qt::LeftButton);
        ASSERT_EQ(form.Controls().ButtonHttp->text(), "Stop");
        client = Peer::ConnectTo(form.Host().HttpBoundPort());
        ASSERT_TRUE(WaitFor([&] { return Shows(form, "HTTP Proxy Client connected: 127.0.0.1"); }));
        // Exit closes the window first; the form is destroyed at the end of the block, which has
        // to close the client's connection, as the check after the block expects.
        form.Exit1Click();
        EXPECT_FALSE(form.isVisible());
    }
    // The window is gone, so is the connection: the client reads the end of the stream.
    EXPECT_EQ(client->ReceiveAll(), "");
}

TEST_F(AppFormTest, FailureEscapingAHandlerIsShownAndTheLoopGoesOn) {
    QObject target;
    // The lambda throws from inside a Qt event handler; the failure is expected as a message box
    // while the event loop keeps running.
    QTimer::singleShot(0, &target, [] { throw std::runtime_error("Something broke"); });
    ASSERT_TRUE(WaitFor([&] { return !desktop.Messages.empty(); }));
    // A period is added to a message ending in a letter or colon; one ending in a blank or a
    // period is left as it is.
    EXPECT_EQ(desktop.Messages[0], "Something broke.");
    EXPECT_EQ(ErrorBoxText("Ends with a colon:"), "Ends with a colon:.");
    EXPECT_EQ(ErrorBoxText("Ends with a blank "), "Ends with a blank ");
    EXPECT_EQ(ErrorBoxText("Done."), "Done.");
}

}  // namespace
