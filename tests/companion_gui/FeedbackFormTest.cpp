/*
 * Tests the feedback window. Its send button checks the message and the optional address, builds
 * the form fields, holds a busy pointer while the sender runs, and then reports success or
 * failure. The fixture replaces the static sender with a hook that records the fields and returns
 * reply_, so those tests need no network. The last test installs no hook and posts to a local
 * server instead. The like and dislike panels act as a toggle, and the chosen one adds its
 * sentence in front of the message.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "companion/gui/FeedbackForm.h"
#include "tests/companion/LocalServer.h"
#include "tests/companion_gui/GuiTestSupport.h"

namespace {

class FeedbackFormTest : public testing::Test {
  protected:
    FeedbackFormTest() {
        // The hook runs inside the send, so it sees the override cursor; recording the cursor
        // shape there proves the busy pointer is up during sending.
        TFeedbackForm::SetSenderHook([this](const std::vector<TFormField>& fields) {
            sent_.push_back(fields);
            const QCursor* cursor = QApplication::overrideCursor();
            busyWhileSending_ = cursor != nullptr && cursor->shape() == Qt::BusyCursor;
            return reply_;
        });
        // The form is shown and made active so that focus checks and key presses reach its
        // widgets.
        form_.show();
        form_.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&form_));
    }
    // The sender hook is static, so it is cleared here; the service test then uses the real
    // sender.
    ~FeedbackFormTest() override { TFeedbackForm::SetSenderHook({}); }

    // It returns "<absent>" when no field has the name, which lets a test tell a missing field
    // from an empty one.
    std::string FieldValue(size_t sent, const std::string& name) const {
        for (const TFormField& field : sent_.at(sent))
            if (field.Name == name) return field.Value;
        return "<absent>";
    }

    guitest::TDesktopRecorder desktop_;
    TFeedbackForm form_{guitest::MakeContext()};
    std::vector<std::vector<TFormField>> sent_;
    bool reply_ = true;
    bool busyWhileSending_ = false;
};

TEST_F(FeedbackFormTest, LayoutAndCaptions) {
    EXPECT_EQ(form_.windowTitle(), "Proxy Server feedback");
    EXPECT_EQ(form_.size(), QSize(525, 326));
    EXPECT_EQ(form_.BitBtn1->text(), "Send");
    EXPECT_EQ(form_.Edit1->maxLength(), 100);
    EXPECT_FALSE(form_.IsChosen(form_.Panel4));
    EXPECT_FALSE(form_.IsChosen(form_.Panel5));
}

TEST_F(FeedbackFormTest, EmptyMessageBeepsAndSendsNothing) {
    // A message of only whitespace counts as empty. Each attempt beeps once and puts the focus
    // back on the message, even though the address had the focus.
    for (const char* message : {"", "   \n\t  "}) {
        form_.Memo1->setPlainText(message);
        form_.Edit1->setFocus();
        QTest::mouseClick(form_.BitBtn1, Qt::LeftButton);
    }
    EXPECT_EQ(desktop_.Beeps, 2);
    EXPECT_TRUE(desktop_.Messages.empty());
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(QApplication::focusWidget(), form_.Memo1);
}

TEST_F(FeedbackFormTest, InvalidAddressIsReportedAndNothingIsSent) {
    form_.Memo1->setPlainText("Works well");
    // An address whose domain has no dot is refused with an error box, and the focus moves to the
    // address.
    form_.Edit1->setText("someone@nodot");
    QTest::mouseClick(form_.BitBtn1, Qt::LeftButton);
    ASSERT_EQ(desktop_.Messages.size(), 1u);
    EXPECT_EQ(desktop_.Messages[0].Title, "Failure");
    EXPECT_EQ(desktop_.Messages[0].Text, "Invalid e-mail address!");
    EXPECT_EQ(desktop_.Messages[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(desktop_.Beeps, 0);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(QApplication::focusWidget(), form_.Edit1);
}

TEST_F(FeedbackFormTest, PanelsChooseAtMostOneAndUnchooseOnASecondPress) {
    struct TCase {
        QWidget* Pressed;
        Qt::MouseButton Button;
        bool Like, Dislike;
    };
    const TCase cases[] = {
        {form_.Panel4, Qt::LeftButton, true, false},   // choose like
        {form_.Image2, Qt::LeftButton, false, true},   // its picture chooses dislike, like goes
        {form_.Panel5, Qt::RightButton, false, true},  // other buttons do nothing
        {form_.Panel5, Qt::LeftButton, false, false},  // a second press unchooses
        {form_.Image1, Qt::LeftButton, true, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        QTest::mousePress(cases[i].Pressed, cases[i].Button);
        QTest::mouseRelease(cases[i].Pressed, cases[i].Button);
        EXPECT_EQ(form_.IsChosen(form_.Panel4), cases[i].Like) << "row " << i;
        EXPECT_EQ(form_.IsChosen(form_.Panel5), cases[i].Dislike) << "row " << i;
    }
    // Frame shadows show the state: sunken for the chosen panel, raised for the other.
    EXPECT_EQ(form_.Panel4->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(form_.Panel5->frameShadow(), QFrame::Raised);
}

TEST_F(FeedbackFormTest, SendingShowsTheBusyPointerAndClosesOnSuccess) {
    QTest::mousePress(form_.Panel4, Qt::LeftButton);
    form_.Memo1->setPlainText("  Fast and small.  ");
    form_.Edit1->setText(" me@example.org ");
    QTest::mouseClick(form_.BitBtn1, Qt::LeftButton);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(FieldValue(0, "cmd"), "feedback");
    EXPECT_EQ(FieldValue(0, "appname"), "QUENDRA - Proxy Server");
    EXPECT_EQ(FieldValue(0, "version"), "1.2");
    // The liked sentence and the message are joined by a carriage return. The message and the
    // address are both trimmed before sending.
    EXPECT_EQ(FieldValue(0, "feedback"), "I like it!\rFast and small.");
    EXPECT_EQ(FieldValue(0, "email"), "me@example.org");
    EXPECT_TRUE(busyWhileSending_);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ASSERT_EQ(desktop_.Messages.size(), 1u);
    EXPECT_EQ(desktop_.Messages[0].Title, "Success");
    EXPECT_EQ(desktop_.Messages[0].Text, "Your feedback is received.\n\nThank you!");
    EXPECT_EQ(desktop_.Messages[0].Icon, QMessageBox::Information);
    // Success accepts the dialog, which also hides it.
    EXPECT_EQ(form_.result(), QDialog::Accepted);
    EXPECT_FALSE(form_.isVisible());
}

TEST_F(FeedbackFormTest, AFailedSendKeepsTheWindowAndItsContents) {
    reply_ = false;
    form_.Memo1->setPlainText("Please add IPv6.");
    QTest::mouseClick(form_.BitBtn1, Qt::LeftButton);
    ASSERT_EQ(sent_.size(), 1u);
    // With no address typed, the email field is left out of the list altogether rather than sent
    // empty.
    EXPECT_EQ(FieldValue(0, "email"), "<absent>");
    ASSERT_EQ(desktop_.Messages.size(), 1u);
    EXPECT_EQ(desktop_.Messages[0].Title, "Failure");
    EXPECT_EQ(desktop_.Messages[0].Text,
              "Something went wrong. Your feedback could not be delivered.\n\nPlease try again later.");
    EXPECT_TRUE(form_.isVisible());
    EXPECT_EQ(form_.Memo1->toPlainText(), "Please add IPv6.");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(FeedbackFormTest, TheMessageHoldsAtMostTenThousandCharacters) {
    form_.Memo1->setPlainText(QString(10050, QLatin1Char('x')));
    // The message box truncates to 10000 characters: setting 10050 keeps only the first 10000.
    EXPECT_EQ(form_.Memo1->toPlainText().size(), 10000);
}

TEST_F(FeedbackFormTest, EscapeClosesTheWindowFromTheMessageAndTheAddress) {
    for (QWidget* from : std::initializer_list<QWidget*>{form_.Memo1, form_.Edit1, form_.BitBtn1}) {
        // The window is shown again on each pass because the pass before hid it.
        form_.show();
        from->setFocus();
        QTest::keyClick(from, Qt::Key_Escape);
        EXPECT_FALSE(form_.isVisible()) << from->objectName().toStdString();
        EXPECT_TRUE(sent_.empty());
    }
}

// The real sender against a local feedback service: the https attempt fails at once on the plain
// server, the http one is answered "OK".
TEST(FeedbackFormServiceTest, AMessageReachesTheFeedbackServiceOverHttp) {
    guitest::TDesktopRecorder desktop;
    // The local server answers every request with the same reply body.
    testsupport::LocalServer service(testsupport::Always("\r\nOK\r\n"));
    // Pointing the maker host at the server sends the form's requests there.
    SetMakerWebsiteHost(service.HostPort());
    TFeedbackForm form(guitest::MakeContext());
    form.show();
    QTest::mousePress(form.Panel5, Qt::LeftButton);
    form.Memo1->setPlainText("The log scrolls by itself.");
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);

    const std::vector<testsupport::TRecordedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Path, "/php/feedback.php");
    const auto fields = testsupport::DecodeForm(requests[0].Body);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"cmd", "feedback"},
        {"appname", "QUENDRA - Proxy Server"},
        {"version", "1.2"},
        {"feedback", "I dislike it!\rThe log scrolls by itself."}};
    // The fields are compared as an ordered list, so their order is checked too. There is no email
    // field because the address was left empty.
    EXPECT_EQ(fields, expected);
    ASSERT_EQ(desktop.Messages.size(), 1u);
    EXPECT_EQ(desktop.Messages[0].Title, "Success");
    EXPECT_EQ(form.result(), QDialog::Accepted);
    // The host is put back for the tests that expect maker.test.
    SetMakerWebsiteHost("maker.test");
}

}  // namespace
