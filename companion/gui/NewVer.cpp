/*
 * Runs the update popup: a frameless, always-on-top tool window in the primary screen's top-right
 * corner. It grows open from its centre and highlights its link while the pointer is over it. It
 * shrinks shut when a shared countdown runs out, and closes at once when the link or the close
 * button is used. A 1 ms start timer, a 1 s countdown and a 100 ms pointer poll drive it, and one
 * event filter either drags the window or follows the link.
 */
#include "companion/gui/NewVer.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include "companion/UpdateCheck.h"
#include "companion/gui/CompanionGui.h"
#include "companion/gui/Desktop.h"
#include "ui_NewVer.h"

using companiongui::FromStd;
using companiongui::Tr;

namespace {

constexpr int kScreenMargin = 5;
constexpr int kAnimationMs = 100;

int& Countdown() {
    // The countdown is one value for every popup; the constructor does not reset it, only
    // ResetCloseCountdown does.
    static int ticks = TNewVer::kCloseCountdown;  // UI thread only
    return ticks;
}

}  // namespace

int TNewVer::CloseCountdown() {
    return Countdown();
}
void TNewVer::ResetCloseCountdown(int ticks) {
    Countdown() = ticks;
}

TNewVer::TNewVer(const TCompanionContext& context, QWidget* parent) : TNewVer(context, {}, {}, parent) {}

TNewVer::TNewVer(const TCompanionContext& context, const std::string& serverVersion,
                 const std::string& downloadURL, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      context_(context),
      serverVersion_(serverVersion),
      downloadURL_(downloadURL),
      ui_(std::make_unique<Ui::NewVer>()) {
    companiongui::InitResources();
    ui_->setupUi(this);
    // Closing deletes the popup, and with it its timers and any running animation, which are its
    // children.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    Image1 = ui_->Image1;
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;
    Panel1 = ui_->Panel1;
    Button1 = ui_->Button1;
    Button1->setIcon(companiongui::Picture(QStringLiteral("close")));
    Image1->setPixmap(companiongui::ApplicationIcon(*this).pixmap(QSize(48, 48), devicePixelRatioF()));

    TimerStart = new QTimer(this);
    TimerStart->setObjectName(QStringLiteral("TimerStart"));
    // Started in FormCreate, this timer fires once the event loop runs and then stops itself, so
    // show() happens after construction returns.
    TimerStart->setInterval(1);
    TimerClose = new QTimer(this);
    TimerClose->setObjectName(QStringLiteral("TimerClose"));
    TimerClose->setInterval(1000);
    TimerLink = new QTimer(this);
    TimerLink->setObjectName(QStringLiteral("TimerLink"));
    TimerLink->setInterval(100);
    connect(TimerStart, &QTimer::timeout, this, &TNewVer::TimerStartTimer);
    connect(TimerClose, &QTimer::timeout, this, &TNewVer::TimerCloseTimer);
    connect(TimerLink, &QTimer::timeout, this, &TNewVer::TimerLinkTimer);
    connect(Button1, &QToolButton::clicked, this, &TNewVer::Button1Click);
    for (QWidget* widget : std::initializer_list<QWidget*>{this, Image1, Label1, Panel1, Label2})
        widget->installEventFilter(this);
    FormCreate();
}

TNewVer::~TNewVer() = default;

std::string TNewVer::LinkAddress() const {
    return DownloadAddressToOpen(downloadURL_);
}

void TNewVer::FormCreate() {
    Label1->setText(Tr(context_, "UPDATE AVAILABLE"));
    Label2->setText(Tr(context_, "Click to download") + QLatin1Char(' ') + FromStd(context_.ProductName) +
                    QLatin1Char(' ') + FromStd(serverVersion_));
    setWindowTitle(Label1->text());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The popup sits top-right with a 5-pixel margin: on a 1920-wide screen at x 0 with a 300-wide
    // popup, x = 1920 - 5 - 300 = 1615 and y = 5.
    move(screen.x() + screen.width() - kScreenMargin - width(), screen.y() + kScreenMargin);
    // The active window is remembered before the popup shows, so the start tick can hand
    // activation back to it.
    previouslyActive_ = QApplication::activeWindow();
    TimerStart->start();
    TimerClose->start();
    TimerLink->start();
}

void TNewVer::TimerStartTimer() {
    TimerStart->stop();
    show();
    Animate(true);
    // The popup only announces; the keyboard stays where the user was.
    if (previouslyActive_ != nullptr && previouslyActive_ != this) previouslyActive_->activateWindow();
}

void TNewVer::TimerCloseTimer() {
    // Each one-second tick takes one off the shared count; with 3 left, the first two ticks return
    // and the third starts the close.
    if (--Countdown() > 0) return;
    TimerClose->stop();
    Animate(false);
}

void TNewVer::Animate(bool opening) {
    if (!opening) {
        // A second close request while the shrink runs is ignored, so close() is connected only
        // once.
        if (closing_) return;
        closing_ = true;
    }
    const QRect full = geometry();
    // Opening animates from a 1×1 rectangle at the centre to the full geometry; closing runs the
    // reverse and then closes the window.
    const QRect centre(full.center(), QSize(1, 1));
    auto* animation = new QPropertyAnimation(this, "geometry", this);
    animation->setDuration(kAnimationMs);
    animation->setStartValue(opening ? centre : full);
    animation->setEndValue(opening ? full : centre);
    if (!opening) connect(animation, &QPropertyAnimation::finished, this, &QWidget::close);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TNewVer::TimerLinkTimer() {
    // The pointer's global position is mapped into Label2 and tested against its rectangle on
    // every poll; the highlight colour comes from the popup's palette.
    const bool inside = Label2->rect().contains(Label2->mapFromGlobal(QCursor::pos()));
    QPalette colours = Label2->palette();
    colours.setColor(QPalette::WindowText,
                     palette().color(inside ? QPalette::Highlight : QPalette::WindowText));
    Label2->setPalette(colours);
}

void TNewVer::Label2Click() {
    OpenUrl(QUrl(FromStd(LinkAddress())));
    close();
}

void TNewVer::Button1Click() {
    close();
}

bool TNewVer::FormMouseDown(QMouseEvent* event) {
    return drag_.Down(*event);
}

bool TNewVer::FormMouseMove(QMouseEvent* event) {
    return drag_.Move(*this, *event);
}

bool TNewVer::FormMouseUp(QMouseEvent*) {
    return drag_.Up();
}

bool TNewVer::eventFilter(QObject* watched, QEvent* event) {
    // Only a mouse event may be taken as one: every other event passes through here too.
    const auto mouse = [event] { return static_cast<QMouseEvent*>(event); };
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            // Swallowing the press keeps a drag from starting on the link, so the link's release
            // reaches the click branch below.
            if (watched == Label2) return true;  // the link takes its click on release
            if (FormMouseDown(mouse())) return true;
            break;
        case QEvent::MouseMove:
            if (FormMouseMove(mouse())) return true;
            break;
        case QEvent::MouseButtonRelease:
            // A release ends any drag first; only a release that ended no drag can count as a
            // click on the link.
            if (FormMouseUp(mouse())) return true;
            if (watched == Label2 && mouse()->button() == Qt::LeftButton) {
                Label2Click();
                return true;
            }
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

void TNewVer::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    // The 1-pixel border is drawn inside the widget, hence the -1 on the right and bottom edges.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
