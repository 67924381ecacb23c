/*
 * Builds and runs the main window. The constructor fills in unset options from the running
 * program, sets up the designed layout, fits the panel rows to the font, and creates the popup
 * menu, tray icon and a one-second timer. It then connects the signals and runs FormCreate before
 * it starts the timer. FormCreate reads the version data, data folder and settings, creates the
 * service host and its log model, and prepares the companion context and the update ticker that
 * the timer polls. Several handlers go through RunHandler, so an exception shows an error box
 * instead of leaving the handler. Minimising passes from changeEvent to a queued call that may
 * hide the window into the tray, and a click on the tray icon brings it back.
 */
#include "host/gui/AppForm.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "companion/Translation.h"
#include "companion/VersionInfo.h"
#include "companion/Website.h"
#include "companion/gui/Desktop.h"
#include "host/IniSettingsSource.h"
#include "host/gui/FailureBox.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "ui_AppForm.h"

namespace {

// Loads an icon from the resource bundle that the constructor registers with Q_INIT_RESOURCE; for
// example "exit" gives ":/host/icons/exit.svg".
QIcon HostIcon(const char* name) {
    return QIcon(QStringLiteral(":/host/icons/%1.svg").arg(QLatin1String(name)));
}

// The help page's name of a product: lower case, every blank a "-".
std::string HelpSlug(std::string productName) {
    // Each char goes through unsigned char, because tolower is undefined for negative values other
    // than EOF. For example "My Tool" becomes "my-tool".
    std::transform(productName.begin(), productName.end(), productName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::replace(productName.begin(), productName.end(), ' ', '-');
    return productName;
}

// The panels place their controls at fixed positions made for Tahoma 8. Where the system's sans
// font is wider, labels and check boxes grow to their text and the controls after them move right
// as far as needed, so that nothing is clipped or overlaps.
void FitRow(std::initializer_list<QWidget*> row) {
    // Starting from 0, the first widget is pushed to x >= 4, and each later widget keeps at least
    // 4 px from the right edge of the one before it. For example, a label at x=8, width 40, whose
    // text needs 52 grows to 52, so right = 60, and a button at x=60 moves to 64. Widgets only
    // grow or move right, never back.
    int right = 0;
    for (QWidget* widget : row) {
        if (qobject_cast<QLabel*>(widget) || qobject_cast<QCheckBox*>(widget))
            widget->resize(std::max(widget->width(), widget->sizeHint().width()), widget->height());
        if (widget->x() < right + 4) widget->move(right + 4, widget->y());
        right = widget->x() + widget->width();
    }
}

}  // namespace

// The options are completed before anything else because FormCreate and the handlers read them.
TAppForm::TAppForm(TAppFormOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)), ui_(std::make_unique<Ui::AppForm>()) {
    Q_INIT_RESOURCE(HostGui);
    if (options_.ExecutablePath.empty()) options_.ExecutablePath = platform::ExecutablePath();
    if (options_.ProgramFolder.empty()) {
        // Only '/' counts as a separator. "/opt/app/bin/tool" gives "/opt/app/bin", and a path
        // without a slash gives ".".
        const size_t slash = options_.ExecutablePath.rfind('/');
        options_.ProgramFolder =
            slash == std::string::npos ? std::string(".") : options_.ExecutablePath.substr(0, slash);
    }
    if (options_.AppDataFolder.empty()) options_.AppDataFolder = platform::UserConfigFolder();
    if (options_.RegistryFile.empty()) options_.RegistryFile = platform::DefaultUserRegistryFile();

    // Must come before every use of ui_ below.
    ui_->setupUi(this);
    {
        // Tahoma where it is installed, else the system's sans font.
        QFont designed = font();
        designed.setStyleHint(QFont::SansSerif);
        setFont(designed);
    }
    setWindowIcon(HostIcon("app"));
    // The layout gives the client area; the menu bar comes on top of it.
    resize(675, 450 + ui_->MainMenu1->sizeHint().height());
    // Centred on the screen when first shown.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    ui_->Panel1->setFixedHeight(34);
    ui_->Panel2->setFixedHeight(34);
    // setFixedHeight set both limits to 34; lifting the maximum again lets the splitter enlarge
    // the panels while they never shrink below 34.
    ui_->Panel1->setMaximumHeight(QWIDGETSIZE_MAX);
    ui_->Panel2->setMaximumHeight(QWIDGETSIZE_MAX);
    ui_->Panel1->setMinimumHeight(34);
    ui_->Panel2->setMinimumHeight(34);
    // On resize the panel pane keeps its size and the second pane takes all the extra space.
    ui_->Splitter1->setStretchFactor(0, 0);
    ui_->Splitter1->setStretchFactor(1, 1);
    ui_->Splitter2->setStretchFactor(0, 0);
    ui_->Splitter2->setStretchFactor(1, 1);
    // The splitter scales these values to its real size, so the second pane gets nearly all the
    // space and the panel's minimum keeps it at 34.
    ui_->Splitter1->setSizes({34, 10000});
    ui_->Splitter2->setSizes({34, 10000});
    ui_->ListView1->setContentsMargins(3, 3, 3, 3);
    // Run after the font change, so sizeHint measures the text in the font actually used.
    FitRow({ui_->Label1, ui_->ButtonHttp, ui_->Label3, ui_->SpinEdit1, ui_->CheckBox3});
    FitRow({ui_->Label2, ui_->Button3, ui_->Label4, ui_->SpinEdit2, ui_->CheckBox4, ui_->CheckBox1,
            ui_->CheckBox2});
    ui_->StatusBar1->setFixedHeight(19);
    // Its one panel, always empty.
    auto* statusPanel = new QLabel(ui_->StatusBar1);
    statusPanel->setFixedWidth(50);
    ui_->StatusBar1->addWidget(statusPanel);

    ui_->UpdateNotificationsBar->setSeparator(true);
    ui_->Exit1->setIcon(HostIcon("exit"));
    ui_->Help2->setIcon(HostIcon("help"));
    ui_->SendFeedback1->setIcon(HostIcon("feedback"));
    ui_->Language1->setIcon(HostIcon("flag"));
    ui_->About1->setIcon(HostIcon("about"));

    // Holds the copy and clear actions; it opens at the log view's context-menu position (see
    // WireControls).
    popupMenu1_ = new QMenu(this);
    popupMenu1_->setObjectName(QStringLiteral("PopupMenu1"));
    popupMenu1_->addAction(ui_->CopySelected1);
    popupMenu1_->addAction(ui_->CopyAll1);
    popupMenu1_->addSeparator();
    popupMenu1_->addAction(ui_->Clear1);

    // Uses the window icon, so setWindowIcon must run first. The icon starts hidden and
    // ApplicationEvents1Minimize is the one place that shows it.
    trayIcon1_ = new QSystemTrayIcon(windowIcon(), this);
    trayIcon1_->setObjectName(QStringLiteral("TrayIcon1"));

    // It starts only after FormCreate, so the first tick finds the update ticker already made.
    timerChecker_ = new QTimer(this);
    timerChecker_->setObjectName(QStringLiteral("TimerChecker"));
    timerChecker_->setInterval(1000);

    WireControls();
    FormCreate();
    timerChecker_->start();
}

TAppForm::~TAppForm() {
    // Lines logged while the services stop go into the store but are not shown any more.
    if (model_) model_->Detach();
    // Stopped first, while the update ticker, settings store and other members still exist.
    host_.reset();
}

void TAppForm::WireControls() {
    connect(ui_->ButtonHttp, &QPushButton::clicked, this, &TAppForm::ButtonHttpClick);
    connect(ui_->Button3, &QPushButton::clicked, this, &TAppForm::Button3Click);
    connect(ui_->CheckBox1, &QCheckBox::clicked, this, &TAppForm::CheckBox1Click);
    connect(ui_->CheckBox2, &QCheckBox::clicked, this, &TAppForm::CheckBox2Click);
    connect(ui_->CheckBox3, &QCheckBox::clicked, this, &TAppForm::CheckBox3Click);
    connect(ui_->CheckBox4, &QCheckBox::clicked, this, &TAppForm::CheckBox4Click);
    connect(ui_->CopySelected1, &QAction::triggered, this, &TAppForm::CopySelected1Click);
    connect(ui_->CopyAll1, &QAction::triggered, this, &TAppForm::CopyAll1Click);
    connect(ui_->Clear1, &QAction::triggered, this, &TAppForm::Clear1Click);
    connect(ui_->Exit1, &QAction::triggered, this, &TAppForm::Exit1Click);
    connect(ui_->MinimizetoSystemTray1, &QAction::triggered, this, &TAppForm::MinimizetoSystemTray1Click);
    connect(ui_->ResettoDefaults1, &QAction::triggered, this, &TAppForm::ResettoDefaults1Click);
    connect(ui_->Help2, &QAction::triggered, this, &TAppForm::Help2Click);
    connect(ui_->UpdateNotifications1, &QAction::triggered, this, &TAppForm::UpdateNotifications1Click);
    connect(ui_->Language1, &QAction::triggered, this, &TAppForm::Language1Click);
    connect(ui_->SendFeedback1, &QAction::triggered, this, &TAppForm::SendFeedback1Click);
    connect(ui_->About1, &QAction::triggered, this, &TAppForm::About1Click);
    // The position arrives in viewport coordinates, so it is mapped from the viewport, not from
    // the view.
    connect(ui_->ListView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { popupMenu1_->popup(ui_->ListView1->viewport()->mapToGlobal(at)); });
    connect(trayIcon1_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a single or double click restores the window; a context click or middle click does
        // nothing.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) TrayIcon1Click();
    });
    connect(timerChecker_, &QTimer::timeout, this, &TAppForm::TimerCheckerTimer);
}

// The creation steps, in order. A failure of a step is shown and the window comes up all the same:
// a missing version block leaves empty names, and the settings then take their defaults.
void TAppForm::FormCreate() {
    // Declared outside the steps, so a step that fails leaves default settings and no problems,
    // and CreateHost still runs.
    THostSettings hostSettings;
    std::vector<std::string> settingsProblems;
    // If this step throws, the names and version text stay empty.
    RunHandler(this, [&] {
        // 1. The version strings of the running executable.
        TEXEVersionData versionData;
        GetEXEVersionData(options_.ExecutablePath, versionData);
        companyName_ = versionData.CompanyName;
        productName_ = versionData.ProductName;
        // 2. The file version as "major.minor".
        versionText_ = VersionText(GetEXEFileVersion(options_.ExecutablePath));
    });
    // If this step throws, settingsFile_ may stay unset; MinimizetoSystemTray1Click creates it
    // later when needed.
    RunHandler(this, [&] {
        // 3. The display name is the caption.
        setWindowTitle(QString::fromStdString(companyName_ + " - " + productName_));
        // 4. The data folder.
        dataFolder_ = platform::ChooseDataFolder(options_.ProgramFolder, options_.AppDataFolder, companyName_,
                                                 productName_);
        // 5. The settings (they recover from a broken file themselves).
        settingsFile_.emplace(dataFolder_);
        THostSettingsReading reading = ReadHostSettings(TIniSettingsSource(settingsFile_->File().Document()));
        hostSettings = std::move(reading.Settings);
        settingsProblems = std::move(reading.Problems);
        // 6. The tray option.
        ui_->MinimizetoSystemTray1->setChecked(settingsFile_->MinimizeToSystemTray());
    });
    // Not wrapped in RunHandler, so an exception here leaves the constructor.
    CreateHost(std::move(hostSettings));
    // Logged only now, because LogMessage needs host_.
    for (const std::string& problem : settingsProblems) LogMessage(problem);
    // 7. The interface language, from the user's display language.
    RunHandler(this, [] { LoadLanguage(""); });

    // Filled after the steps, so each value is whatever the steps managed to set, possibly empty.
    context_.CompanyName = companyName_;
    context_.ProductName = productName_;
    context_.DisplayName = companyName_ + " - " + productName_;
    context_.VersionText = versionText_;
    context_.DataFolder = dataFolder_;
    context_.SetLanguageFile = [this](const std::string& fileName) { SetLanguageFile(fileName); };

    // The ticker calls this factory to make its checker; the factory builds the config from the
    // display name and version, and a CheckerFactory in the options replaces the default TChecker.
    updateTicker_ = std::make_unique<TUpdateCheckTicker>([this]() {
        TUpdateCheckConfig config = MakeUpdateCheckConfig(context_.DisplayName, versionText_);
        config.RegistryFile = options_.RegistryFile;
        if (options_.CheckerFactory) return options_.CheckerFactory(std::move(config));
        return std::make_unique<TChecker>(std::move(config));
    });
}

void TAppForm::CreateHost(THostSettings settings) {
    if (options_.SSLIOHandler)
        host_ = std::make_unique<TServiceHost>(std::move(settings), nullptr, options_.SSLIOHandler);
    else
        host_ = std::make_unique<TServiceHost>(std::move(settings), nullptr);
    // The model reads the host's log, and registering it as the log's sink lets the log report new
    // lines to it.
    model_ = std::make_unique<TLogModel>(host_->Log());
    host_->Log().SetSink(model_.get());

    QTableView& view = *ui_->ListView1;
    view.setModel(model_.get());
    view.verticalHeader()->hide();
    // Rows of one height: the view never measures the store's rows.
    view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Row height is the font's line height plus 4 px of padding.
    view.verticalHeader()->setDefaultSectionSize(view.fontMetrics().height() + 4);
    view.horizontalHeader()->setSectionResizeMode(TLogModel::kTimeColumn, QHeaderView::Interactive);
    // The time column starts 150 px wide and the user can resize it; the log column takes the
    // remaining width.
    view.horizontalHeader()->resizeSection(TLogModel::kTimeColumn, 150);
    view.horizontalHeader()->setStretchLastSection(true);
    view.horizontalHeader()->setHighlightSections(false);
}

void TAppForm::LogMessage(const std::string& AMsg) {
    // Requires host_, so it works only after CreateHost has run.
    host_->LogMessage(AMsg);
}

void TAppForm::SetLanguageFile(const std::string& /*fileName*/) {
    // The choice of language is not kept: the next start chooses from the user's language again.
}

void TAppForm::ShowServiceCaptions() {
    // The host decides the captions, so they reflect its state after each click.
    ui_->ButtonHttp->setText(QString::fromStdString(host_->ButtonHttpCaption()));
    ui_->Button3->setText(QString::fromStdString(host_->Button3Caption()));
}

void TAppForm::ButtonHttpClick() {
    RunHandler(this, [this] {
        // The spin box's current text goes to the host before the click, so the service uses the
        // port shown. The captions below refresh even when the click threw.
        host_->SetHttpPortText(ui_->SpinEdit1->cleanText().toStdString());
        host_->ButtonHttpClick();
    });
    ShowServiceCaptions();
}

void TAppForm::Button3Click() {
    RunHandler(this, [this] {
        host_->SetSocksPortText(ui_->SpinEdit2->cleanText().toStdString());
        host_->Button3Click();
    });
    ShowServiceCaptions();
}

void TAppForm::CheckBox1Click() {
    // clicked is emitted after the box has toggled, so isChecked gives the new state.
    host_->CheckBox1Click(ui_->CheckBox1->isChecked());
}

void TAppForm::CheckBox2Click() {
    host_->CheckBox2Click(ui_->CheckBox2->isChecked());
}

void TAppForm::CheckBox3Click() {
    host_->CheckBox3Click(ui_->CheckBox3->isChecked());
}

void TAppForm::CheckBox4Click() {
    host_->CheckBox4Click(ui_->CheckBox4->isChecked());
}

void TAppForm::CopySelected1Click() {
    // Only the first entry of the selection list is copied. If that line has left the store,
    // StoreRow gives no row, and the clipboard is left unchanged when no text comes back.
    const QModelIndexList selected = ui_->ListView1->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    const std::optional<std::string> text =
        host_->Log().CopySelected(model_->StoreRow(selected.front().row()));
    if (text) QApplication::clipboard()->setText(QString::fromStdString(*text));
}

void TAppForm::CopyAll1Click() {
    QApplication::clipboard()->setText(QString::fromStdString(host_->Log().CopyAll()));
}

void TAppForm::Clear1Click() {
    // Goes through the model so the view resets along with the store.
    model_->Clear();
}

void TAppForm::Exit1Click() {
    // Leads to closeEvent, which emits Closed when the close is accepted.
    close();
}

void TAppForm::MinimizetoSystemTray1Click() {
    // The action has already flipped its check mark; store what it shows now.
    const bool on = ui_->MinimizetoSystemTray1->isChecked();
    RunHandler(this, [&] {
        // Created here if start-up could not create it.
        if (!settingsFile_) settingsFile_.emplace(dataFolder_);
        settingsFile_->SetMinimizeToSystemTray(on);
    });
}

void TAppForm::ResettoDefaults1Click() {
    const bool yes =
        CaptionedMessageDialog(this, QString::fromStdString(TranslateText("Restart Application?")));
    if (!yes) return;
    RunHandler(this, [this] {
        // Handles pending events, such as repaints after the dialog closed, before the reset runs.
        // The reset is given close() so that it can end the window.
        QApplication::processEvents();
        platform::ResetToDefaults(dataFolder_, options_.ExecutablePath, [this] { close(); });
    });
}

void TAppForm::Help2Click() {
    const std::string address = "http://" + MakerWebsiteHost() + "/help/" + HelpSlug(productName_) + "/";
    OpenUrl(QUrl(QString::fromStdString(address)));
}

void TAppForm::UpdateNotifications1Click() {
    // The action has already flipped its check mark.
    const bool on = ui_->UpdateNotifications1->isChecked();
    RunHandler(this, [&] {
        // The registry file is opened afresh on each click and used only for this one write.
        platform::TRegistry registry(options_.RegistryFile);
        StoreShowUpdate(registry, context_.DisplayName, on);
    });
}

void TAppForm::Language1Click() {
    // Modal windows on the stack that share context_; each is destroyed when the handler returns.
    TTranslateForm form(context_, this);
    ShowModal(form);
}

void TAppForm::SendFeedback1Click() {
    TFeedbackForm form(context_, this);
    ShowModal(form);
}

void TAppForm::About1Click() {
    TAboutBox form(context_, this);
    ShowModal(form);
}

bool TAppForm::TrayAvailable() const {
    // A value set in the options overrides Qt's query of the desktop.
    return options_.TrayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void TAppForm::ApplicationEvents1Minimize() {
    const TTrayLogic::TMinimizeAction action =
        tray_.Minimize(ui_->MinimizetoSystemTray1->isChecked(), TrayAvailable());
    if (!action.HideWindow) return;
    // Hidden before the state is set, so the state change this causes finds the window invisible
    // and changeEvent queues no second call. Keeping the minimised flag lets showNormal restore it
    // later.
    hide();
    setWindowState(windowState() | Qt::WindowMinimized);
    trayIcon1_->setToolTip(QString::fromStdString(context_.DisplayName));
    trayIcon1_->show();
}

void TAppForm::TrayIcon1Click() {
    // The icon goes away and tray_ learns of the click before the window is shown, raised and
    // focused.
    trayIcon1_->hide();
    tray_.TrayClick();
    showNormal();
    raise();
    activateWindow();
}

void TAppForm::TimerCheckerTimer() {
    // Each tick polls the ticker until it returns an outcome. The timer then stops, so the check
    // result is applied once.
    if (!updateTicker_) return;
    const std::optional<TUpdateCheckTicker::TOutcome> outcome = updateTicker_->Tick();
    if (!outcome) return;
    timerChecker_->stop();
    ui_->UpdateNotifications1->setEnabled(true);
    ui_->UpdateNotifications1->setChecked(outcome->MenuItemChecked);
    if (outcome->ShowPopup) {
        // Shows itself, and deletes itself when it closes.
        new TNewVer(context_, outcome->ServerVersion, outcome->DownloadURL);
    }
}

void TAppForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    const bool wasMinimised = change->oldState().testFlag(Qt::WindowMinimized);
    const bool isMinimised = windowState().testFlag(Qt::WindowMinimized);
    // Only a change into the minimised state while the window is visible counts, which excludes
    // the change made by ApplicationEvents1Minimize after it hides the window.
    if (isMinimised && !wasMinimised && isVisible()) {
        // After the state change has been handled: hiding from inside it confuses some desktops.
        QMetaObject::invokeMethod(this, &TAppForm::ApplicationEvents1Minimize, Qt::QueuedConnection);
    } else if (!isMinimised && wasMinimised) {
        tray_.Restored();
    }
}

void TAppForm::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    // Closed is emitted only when no handler refused the close.
    if (event->isAccepted()) emit Closed();
}
