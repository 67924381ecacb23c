/*
 * Shows the About dialog: product name, version and site link on a black panel, with the
 * process-wide TFallingCharacters animation drawn into an off-screen image behind them. Widgets
 * come from the Designer form and are copied into named members, while the menu and both timers
 * are built in code. An event filter on the dialog and several children sends double-clicks to the
 * hidden-picture slide, presses and moves to the window drag, and left-button releases on Label5
 * to the site link. The constructor calls FormCreate last, which starts the animation and
 * translates the texts.
 */
#include "companion/gui/AboutBox.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "companion/DropDownMenu.h"
#include "companion/FallingCharacters.h"
#include "companion/Website.h"
#include "companion/gui/CompanionGui.h"
#include "companion/gui/Desktop.h"
#include "platform/Files.h"
#include "platform/RunTimeFiles.h"
#include "ui_AboutBox.h"

using companiongui::FromStd;
using companiongui::Tr;

namespace {

// tmTimer steps the animation every 50 ms; TimerEgg moves Panel1 by 5 pixels every 5 ms.
constexpr int kAnimationStepMs = 50;
constexpr int kSlideStepMs = 5;
constexpr int kSlideStepPixels = 5;

QColor ToQColor(TFallingCharacters::TColor colour) {
    return {colour.Red, colour.Green, colour.Blue};
}

}  // namespace

// The gate is asked before opening and told after exec returns, with the time of each. exec blocks
// until the menu closes, and the menu appears below the button's lower-left corner.
void DropDownMenu(QPushButton* button, QMenu* menu) {
    TDropDownGate& gate = TDropDownGate::Instance();
    if (!gate.ShouldOpen(button, menu, TDropDownGate::TClock::now())) return;
    menu->exec(button->mapToGlobal(QPoint(0, button->height())));
    gate.Closed(button, menu, TDropDownGate::TClock::now());
}

TAboutBox::TAboutBox(const TCompanionContext& context, QWidget* parent)
    : QDialog(parent), context_(context), ui_(std::make_unique<Ui::AboutBox>()) {
    companiongui::InitResources();
    ui_->setupUi(this);
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(size());
    Panel1 = ui_->Panel1;
    Image1 = ui_->Image1;
    Image2 = ui_->Image2;
    Bevel1 = ui_->Bevel1;
    Label2 = ui_->Label2;
    Label5 = ui_->Label5;
    BitBtn1 = ui_->BitBtn1;
    BitBtn2 = ui_->BitBtn2;
    PanelEgg = ui_->PanelEgg;
    ImageEgg = ui_->ImageEgg;

    // The dialog and Panel1 get black with white text; Label5 alone gets green text.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    black.setColor(QPalette::WindowText, Qt::white);
    setPalette(black);
    Panel1->setPalette(black);
    QPalette lime = Label5->palette();
    lime.setColor(QPalette::WindowText, QColor(0, 255, 0));
    Label5->setPalette(lime);
    BitBtn2->setIcon(companiongui::Picture(QStringLiteral("arrow")));
    // The buttons keep the usual button colours on the black panel.
    for (QPushButton* button : {BitBtn1, BitBtn2}) button->setPalette(QApplication::palette(button));

    // The English texts set here are replaced by their translations in FormCreate.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Credits1 = PopupMenu1->addAction(QStringLiteral("Acknowledgements..."));
    Credits1->setObjectName(QStringLiteral("Credits1"));
    Howtouninstall1 = PopupMenu1->addAction(QStringLiteral("How to uninstall..."));
    Howtouninstall1->setObjectName(QStringLiteral("Howtouninstall1"));
    LicensePrivacyPolicy1 = PopupMenu1->addAction(QStringLiteral("License..."));
    LicensePrivacyPolicy1->setObjectName(QStringLiteral("LicensePrivacyPolicy1"));

    tmTimer = new QTimer(this);
    tmTimer->setObjectName(QStringLiteral("tmTimer"));
    tmTimer->setInterval(kAnimationStepMs);
    TimerEgg = new QTimer(this);
    TimerEgg->setObjectName(QStringLiteral("TimerEgg"));
    TimerEgg->setInterval(kSlideStepMs);

    connect(tmTimer, &QTimer::timeout, this, &TAboutBox::tmTimerTimer);
    connect(TimerEgg, &QTimer::timeout, this, &TAboutBox::TimerEggTimer);
    connect(BitBtn1, &QPushButton::clicked, this, &TAboutBox::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TAboutBox::BitBtn2Click);
    connect(Credits1, &QAction::triggered, this, &TAboutBox::Credits1Click);
    connect(Howtouninstall1, &QAction::triggered, this, &TAboutBox::Howtouninstall1Click);
    connect(LicensePrivacyPolicy1, &QAction::triggered, this, &TAboutBox::LicensePrivacyPolicy1Click);
    // Label5 is watched as well, because its click is handled on release in eventFilter.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{this, Panel1, Image1, Image2, Label2, ImageEgg, Label5})
        widget->installEventFilter(this);
    // FormCreate needs the timers and actions created above: it starts tmTimer and translates the
    // actions.
    FormCreate();
}

TAboutBox::~TAboutBox() = default;

void TAboutBox::FormCreate() {
    StartAnimation();
    // The translated "About %s" gets the product name in place of "%s"; a translation without "%s"
    // shows no name.
    setWindowTitle(Tr(context_, "About %s").replace(QStringLiteral("%s"), FromStd(context_.ProductName)));
    Image1->setPixmap(companiongui::ApplicationIcon(*this).pixmap(QSize(32, 32), devicePixelRatioF()));
    Label2->setText(FromStd(context_.ProductName) + QLatin1Char(' ') + FromStd(context_.VersionText));
    Label5->setText(FromStd(MakerWebsiteHost()));
    Label5->setToolTip(FromStd(MakerWebsiteRoot()));
    BitBtn1->setText(Tr(context_, "OK"));
    BitBtn2->setText(Tr(context_, "Info"));
    Credits1->setText(Tr(context_, "Acknowledgements..."));
    Howtouninstall1->setText(Tr(context_, "How to uninstall..."));
    LicensePrivacyPolicy1->setText(Tr(context_, "License..."));
    HighDPIImageYukle();
    // Centres PanelEgg in the dialog; ImageEggDblClick centres Panel1 again after the slide.
    PanelEgg->move((width() - PanelEgg->width()) / 2, (height() - PanelEgg->height()) / 2);
}

// The falling characters.

void TAboutBox::StartAnimation() {
    // The size taken includes the window frame, so the canvas is at least as large as the client
    // area it is drawn into.
    const QSize outer = frameGeometry().size();
    bitmapWidth = outer.width();
    bitmapHeight = outer.height();
    TFallingCharacters::Instance().Start(bitmapWidth, bitmapHeight);
    ResetCanvas();
    tmTimer->start();
}

void TAboutBox::ResetAnimation() {
    TFallingCharacters::Instance().Reset(bitmapWidth, bitmapHeight);
    ResetCanvas();
}

// The image is built in device pixels (logical size times ratio) and tagged with the ratio, so
// drawing it at (0,0) covers the logical area; example: 400×300 at ratio 2 gives 800×600 pixels.
// The max with 1 keeps a zero size from giving a null image, which tmTimerTimer would skip.
void TAboutBox::ResetCanvas() {
    const TFallingCharacters& rain = TFallingCharacters::Instance();
    charWidth = TFallingCharacters::kCharWidth;
    charHeight = TFallingCharacters::kCharHeight;
    matrixWidth = rain.MatrixWidth();
    matrixHeight = rain.MatrixHeight();
    const qreal ratio = devicePixelRatioF();
    canvas_ =
        QImage(QSize(std::max(bitmapWidth, 1), std::max(bitmapHeight, 1)) * ratio, QImage::Format_RGB32);
    canvas_.setDevicePixelRatio(ratio);
    canvas_.fill(Qt::black);
    update();
}

// Example: with 10×14 cells, column 3 row 2 is the rectangle at (30,28), 10 wide and 14 high.
QRect TAboutBox::CellRect(int column, int row) const {
    return {column * charWidth, row * charHeight, charWidth, charHeight};
}

// Step calls EraseCell and DrawChar only for the cells that change. Each callback paints its cell
// black first and adds it to `changed`, so only that region is repainted. The painter is ended
// before update asks for the repaint.
void TAboutBox::tmTimerTimer() {
    if (canvas_.isNull()) return;
    QPainter painter(&canvas_);
    QFont font = painter.font();
    font.setPixelSize(charHeight);
    painter.setFont(font);
    QRegion changed;
    TFallingCharacters::TPainter cells;
    cells.EraseCell = [&](int column, int row) {
        const QRect cell = CellRect(column, row);
        painter.fillRect(cell, Qt::black);
        changed += cell;
    };
    cells.DrawChar = [&](int column, int row, char c, TFallingCharacters::TColor colour) {
        const QRect cell = CellRect(column, row);
        painter.fillRect(cell, Qt::black);
        painter.setPen(ToQColor(colour));
        painter.drawText(cell, Qt::AlignCenter, QString(QLatin1Char(c)));
        changed += cell;
    };
    TFallingCharacters::Instance().Step(cells);
    painter.end();
    update(changed);
}

// Filling the event rectangle black first keeps any part the canvas does not cover black.
void TAboutBox::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    painter.drawImage(QPoint(0, 0), canvas_);
}

void TAboutBox::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    FormResize();
}

// Every resize restarts the animation at the new frame size.
void TAboutBox::FormResize() {
    const QSize outer = frameGeometry().size();
    bitmapWidth = outer.width();
    bitmapHeight = outer.height();
    ResetAnimation();
}

// windowHandle exists only after the dialog is shown. Qt::UniqueConnection keeps repeated shows
// from connecting twice, and a screen change reloads the pictures at the new ratio.
void TAboutBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QWindow* window = windowHandle())
        connect(window, &QWindow::screenChanged, this, &TAboutBox::HighDPIImageYukle, Qt::UniqueConnection);
}

// Each picture is sized to its label at the current device pixel ratio, so it stays sharp on
// high-density screens.
void TAboutBox::HighDPIImageYukle() {
    const qreal ratio = devicePixelRatioF();
    Image2->setPixmap(
        companiongui::PicturePixmap(QStringLiteral("quendra-logo-big-ai-black"), Image2->size(), ratio));
    ImageEgg->setPixmap(companiongui::PicturePixmap(QStringLiteral("cat"), ImageEgg->size(), ratio));
}

// The hidden picture.

void TAboutBox::Image1DblClick() {
    // While the slide runs, further double-clicks are ignored.
    if (TimerEgg->isActive()) return;
    PanelEgg->show();
    TimerEgg->start();
}

void TAboutBox::TimerEggTimer() {
    // Panel1 moves right until its left edge passes the dialog's right edge; example: in a
    // 300-wide dialog the timer stops once x exceeds 300.
    Panel1->move(Panel1->x() + kSlideStepPixels, Panel1->y());
    if (Panel1->x() > width()) TimerEgg->stop();
}

void TAboutBox::ImageEggDblClick() {
    // Acts only after the slide has ended: it hides the picture and centres Panel1 horizontally,
    // keeping its y.
    if (TimerEgg->isActive()) return;
    PanelEgg->hide();
    Panel1->move((width() - Panel1->width()) / 2, Panel1->y());
}

// Commands and links.

void TAboutBox::BitBtn1Click() {
    accept();
}

void TAboutBox::BitBtn2Click() {
    DropDownMenu(BitBtn2, PopupMenu1);
}

void TAboutBox::Credits1Click() {
    OpenUrl(QUrl(FromStd(MakerWebsiteUrl("https", "/blog/credits-and-acknowledgements/"))));
}

void TAboutBox::Howtouninstall1Click() {
    OpenUrl(QUrl(FromStd(MakerWebsiteUrl("http", "/blog/how-to-uninstall-quendra-software/"))));
}

void TAboutBox::LicensePrivacyPolicy1Click() {
    // A LicenseFile in the context takes precedence over platform::RunTimeFilePath("license.txt").
    const std::string path =
        context_.LicenseFile.empty() ? platform::RunTimeFilePath("license.txt") : context_.LicenseFile;
    if (platform::FileExists(path)) {
        OpenUrl(QUrl::fromLocalFile(FromStd(path)));
        return;
    }
    // A missing file gives an error message instead of opening anything.
    ShowMessage({this, Tr(context_, "License"), Tr(context_, "File not found!"), QMessageBox::Critical});
}

void TAboutBox::Label5Click() {
    OpenUrl(QUrl(FromStd(MakerWebsiteRoot())));
}

// drag_ answers whether it consumed the event; true ends the event in eventFilter.
bool TAboutBox::FormMouseDown(QMouseEvent* event) {
    return drag_.Down(*event);
}

bool TAboutBox::FormMouseMove(QMouseEvent* event) {
    return drag_.Move(*this, *event);
}

bool TAboutBox::FormMouseUp(QMouseEvent*) {
    return drag_.Up();
}

// Double-clicks on Image1 and ImageEgg are consumed. Other presses, moves and releases go to the
// drag first, and a release the drag consumes never reaches the link test. Only a left-button
// release on Label5 opens the site; anything else falls through to QDialog.
bool TAboutBox::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonDblClick:
            if (watched == Image1) {
                Image1DblClick();
                return true;
            }
            if (watched == ImageEgg) {
                ImageEggDblClick();
                return true;
            }
            break;
        case QEvent::MouseButtonPress:
            if (watched == Label5) return true;  // the link takes its click on release
            if (FormMouseDown(static_cast<QMouseEvent*>(event))) return true;
            break;
        case QEvent::MouseMove:
            if (FormMouseMove(static_cast<QMouseEvent*>(event))) return true;
            break;
        case QEvent::MouseButtonRelease:
            if (FormMouseUp(static_cast<QMouseEvent*>(event))) return true;
            if (watched == Label5 && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                Label5Click();
                return true;
            }
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, event);
}
