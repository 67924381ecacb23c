/*
 * Runs the Feedback window. The two opinion panels are toggles of which at most one is chosen, and
 * the message is cut to 10000 characters as it is typed. Send checks the input, builds the form
 * fields and posts them to the maker's service or to a test hook. A panel's chosen state lives
 * only in its background colour: SetChosen writes it and IsChosen reads it back, which is how
 * Input gets it.
 */
#include "companion/gui/FeedbackForm.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include "companion/Website.h"
#include "companion/gui/CompanionGui.h"
#include "companion/gui/Desktop.h"
#include "ui_FeedbackForm.h"

using companiongui::FromStd;
using companiongui::Tr;

namespace {

constexpr int kMaxMessageLength = 10000;

// One sender is shared by all Feedback windows; while it is empty, the real service is used.
TFeedbackForm::TSender& SenderHook() {
    static TFeedbackForm::TSender hook;
    return hook;
}

// The busy pointer while the window waits for the service; restored on every exit.
class TBusyCursor {
  public:
    // Qt stacks override cursors, so each constructor pairs with exactly one restore in the
    // destructor.
    TBusyCursor() { QApplication::setOverrideCursor(Qt::BusyCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace

void TFeedbackForm::SetSenderHook(TSender sender) {
    SenderHook() = std::move(sender);
}

TFeedbackForm::TFeedbackForm(const TCompanionContext& context, QWidget* parent)
    : QDialog(parent), context_(context), ui_(std::make_unique<Ui::FeedbackForm>()) {
    companiongui::InitResources();
    ui_->setupUi(this);
    // A fixed-size dialog frame with title, system menu and close button only; setFixedSize then
    // locks in the size that setupUi produced.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    Panel4 = ui_->Panel4;
    Panel5 = ui_->Panel5;
    Image1 = ui_->Image1;
    Image2 = ui_->Image2;
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;
    Label3 = ui_->Label3;
    Memo1 = ui_->Memo1;
    Edit1 = ui_->Edit1;
    BitBtn1 = ui_->BitBtn1;

    Image1->setPixmap(companiongui::PicturePixmap(QStringLiteral("like"), {32, 32}, devicePixelRatioF()));
    Image2->setPixmap(companiongui::PicturePixmap(QStringLiteral("dislike"), {32, 32}, devicePixelRatioF()));
    BitBtn1->setIcon(companiongui::Picture(QStringLiteral("feedback")));
    // Both panels start unchosen, which gives them the raised frame and the button-face colour
    // that IsChosen compares against.
    SetChosen(Panel4, false);
    SetChosen(Panel5, false);
    // A click on a panel's picture or caption counts as a click on the panel itself.
    for (QWidget* widget : std::initializer_list<QWidget*>{Panel4, Panel5, Image1, Image2, ui_->Panel4Caption,
                                                           ui_->Panel5Caption})
        widget->installEventFilter(this);
    connect(BitBtn1, &QPushButton::clicked, this, &TFeedbackForm::BitBtn1Click);
    connect(Memo1, &QPlainTextEdit::textChanged, this, &TFeedbackForm::Memo1Change);
    FormCreate();
}

TFeedbackForm::~TFeedbackForm() = default;

void TFeedbackForm::FormCreate() {
    setWindowTitle(FromStd(context_.ProductName) + QLatin1Char(' ') + Tr(context_, "feedback"));
    Label1->setText(Tr(context_, "We would really appreciate your feedback."));
    Label2->setText(Tr(context_, "What did you like or dislike?"));
    Label3->setText(Tr(context_, "Include my e-mail:"));
    BitBtn1->setText(Tr(context_, "Send"));
    CaptionOf(Panel4)->setText(Tr(context_, "I like it!"));
    CaptionOf(Panel5)->setText(Tr(context_, "I dislike it!"));
}

QLabel* TFeedbackForm::CaptionOf(const QFrame* panel) const {
    // Any panel other than Panel4 is taken as Panel5.
    return panel == Panel4 ? ui_->Panel4Caption : ui_->Panel5Caption;
}

void TFeedbackForm::SetChosen(QFrame* panel, bool chosen) {
    QPalette colours = panel->palette();
    const QPalette& base = palette();
    // The colours come from the dialog's palette, not the panel's, so IsChosen compares against
    // the same base.
    colours.setColor(QPalette::Window, base.color(chosen ? QPalette::Highlight : QPalette::Button));
    colours.setColor(QPalette::WindowText,
                     base.color(chosen ? QPalette::HighlightedText : QPalette::WindowText));
    panel->setPalette(colours);
    panel->setFrameShadow(chosen ? QFrame::Sunken : QFrame::Raised);
}

bool TFeedbackForm::IsChosen(const QFrame* panel) const {
    return panel->palette().color(QPalette::Window) != palette().color(QPalette::Button);
}

// Clicking a chosen panel unchooses it, and choosing one clears the other, so at most one panel is
// chosen at a time.
void TFeedbackForm::Panel4MouseDown() {
    if (IsChosen(Panel4)) {
        SetChosen(Panel4, false);
        return;
    }
    SetChosen(Panel4, true);
    if (IsChosen(Panel5)) SetChosen(Panel5, false);
}

void TFeedbackForm::Panel5MouseDown() {
    if (IsChosen(Panel5)) {
        SetChosen(Panel5, false);
        return;
    }
    SetChosen(Panel5, true);
    if (IsChosen(Panel4)) SetChosen(Panel4, false);
}

void TFeedbackForm::Memo1Change() {
    // The message box holds at most 10000 characters.
    if (Memo1->document()->characterCount() - 1 <= kMaxMessageLength) return;
    QTextCursor cursor(Memo1->document());
    cursor.setPosition(kMaxMessageLength);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

TFeedbackInput TFeedbackForm::Input() const {
    TFeedbackInput input;
    // The captions are sent as the translated texts shown on the panels.
    input.LikeCaption = CaptionOf(Panel4)->text().toStdString();
    input.DislikeCaption = CaptionOf(Panel5)->text().toStdString();
    input.LikeChosen = IsChosen(Panel4);
    input.DislikeChosen = IsChosen(Panel5);
    input.Message = Memo1->toPlainText().toStdString();
    input.Email = Edit1->text().toStdString();
    return input;
}

void TFeedbackForm::BitBtn1Click() {
    const TFeedbackInput input = Input();
    switch (CheckFeedbackInput(input)) {
        case TFeedbackCheck::EmptyMessage:
            // An empty message only beeps and moves the focus to the message box; nothing is sent.
            Memo1->setFocus();
            Beep();
            return;
        case TFeedbackCheck::InvalidEmail:
            Edit1->setFocus();
            ShowMessage({this, Tr(context_, "Failure"), Tr(context_, "Invalid e-mail address!"),
                         QMessageBox::Critical});
            return;
        case TFeedbackCheck::Ready:
            break;
    }
    bool delivered = false;
    {
        const TBusyCursor busy;
        const std::vector<TFormField> fields =
            FeedbackFields(context_.DisplayName, context_.VersionText, input);
        delivered = SenderHook() ? SenderHook()(fields) : SendFeedback(MakerWebsiteHost(), fields);
    }
    // The busy pointer was restored when the block above closed, so it is gone while the result
    // boxes show.
    if (delivered) {
        ShowMessage(
            {this, Tr(context_, "Success"),
             Tr(context_, "Your feedback is received.") + QStringLiteral("\n\n") + Tr(context_, "Thank you!"),
             QMessageBox::Information});
        // Only a delivered message closes the window; on failure the window stays open with its
        // text for another try.
        accept();
        return;
    }
    ShowMessage({this, Tr(context_, "Failure"),
                 Tr(context_, "Something went wrong. Your feedback could not be delivered.") +
                     QStringLiteral("\n\n") + Tr(context_, "Please try again later."),
                 QMessageBox::Critical});
}

bool TFeedbackForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Only a left press toggles; other buttons and events fall through to the default filter.
        if (watched == Panel4 || watched == Image1 || watched == ui_->Panel4Caption) {
            Panel4MouseDown();
            return true;
        }
        if (watched == Panel5 || watched == Image2 || watched == ui_->Panel5Caption) {
            Panel5MouseDown();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
