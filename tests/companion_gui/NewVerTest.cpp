/*
 * Tests the update popup. It animates into a 320×68 spot 5 pixels in from the top-right corner of
 * the primary screen and shows the offered version. It closes after an 11-tick countdown held in a
 * counter shared by all popups. A click on its link opens the offered download address or the
 * maker's site, it can be dragged, and its link takes the highlight colour under the pointer. The
 * popup deletes itself on close, so the fixture watches it through a QPointer that turns null once
 * it is gone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "companion/gui/NewVer.h"
#include "tests/companion_gui/GuiTestSupport.h"

namespace {

class NewVerTest : public testing::Test {
  protected:
    // The countdown is class-wide, so it is reset before each test and again at teardown.
    void SetUp() override { TNewVer::ResetCloseCountdown(); }
    static QRect Home() {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // This is the resting rectangle: right edge 5 pixels left of the screen's right edge, top
        // 5 pixels below the screen's top.
        return {screen.x() + screen.width() - 5 - 320, screen.y() + 5, 320, 68};
    }
    void TearDown() override {
        // Only a popup that is still alive is deleted; one that closed itself has already nulled
        // the QPointer.
        if (popup_) delete popup_.data();
        TNewVer::ResetCloseCountdown();
    }

    TNewVer* Open(const std::string& downloadURL = "https://downloads.example.org/proxy-1.3.tar.gz") {
        popup_ = new TNewVer(guitest::MakeContext(), "1.3", downloadURL);
        // Shown, and the opening animation over.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return popup_->isVisible() && popup_->geometry() == Home(); }, 5000));
        // It returns only after the popup is visible and at its resting geometry, so tests never
        // act during the opening animation.
        return popup_.data();
    }

    guitest::TDesktopRecorder desktop_;
    QPointer<TNewVer> popup_;
};

TEST_F(NewVerTest, ShowsItselfInTheTopRightCornerWithTheOfferedVersion) {
    TNewVer* popup = Open();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(popup->x() + popup->width(), screen.x() + screen.width() - 5);
    EXPECT_EQ(popup->y(), screen.y() + 5);
    EXPECT_EQ(popup->Label1->text(), "UPDATE AVAILABLE");
    EXPECT_EQ(popup->Label2->text(), "Click to download Proxy Server 1.3");
    EXPECT_TRUE(popup->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(popup->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(popup->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(NewVerTest, TheElevenSecondCountdownClosesItAndIsSharedByThePopups) {
    EXPECT_EQ(TNewVer::CloseCountdown(), 11);
    TNewVer* first = Open();
    EXPECT_EQ(first->TimerClose->interval(), 1000);
    EXPECT_TRUE(first->TimerClose->isActive());
    // The timer is stopped so that only the hand-driven ticks count down.
    first->TimerClose->stop();  // the test ticks by hand
    for (int tick = 0; tick < 4; ++tick) first->TimerCloseTimer();
    first->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup_.isNull(); }, 5000));

    // The second popup goes on where the first stopped: seven more ticks close it.
    TNewVer* second = Open();
    second->TimerClose->stop();
    // The first popup used 4 of the 11 ticks, leaving 7. Six more ticks leave 1, so the popup must
    // still be alive, and the seventh tick brings the countdown to 0 and closes it.
    for (int tick = 0; tick < 6; ++tick) second->TimerCloseTimer();
    // Processing pending events here lets any deletion after the sixth tick show up before the
    // check.
    QTest::qWait(0);
    EXPECT_FALSE(popup_.isNull());
    second->TimerCloseTimer();
    EXPECT_EQ(TNewVer::CloseCountdown(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return popup_.isNull(); }, 5000));
}

TEST_F(NewVerTest, TheLinkOpensOnlyWebAddressesElseTheMakersSite) {
    struct TCase {
        std::string Offered;
        QString Opened;
    };
    const TCase cases[] = {
        {"https://downloads.example.org/proxy-1.3.tar.gz", "https://downloads.example.org/proxy-1.3.tar.gz"},
        {"HTTP://downloads.example.org/p", "http://downloads.example.org/p"},  // scheme letter case ignored
        {"", "http://maker.test/"},                                            // nothing offered
        {"file:///etc/passwd", "http://maker.test/"},                          // not a web address
        {"javascript:alert(1)", "http://maker.test/"},
        {"https://", "http://maker.test/"},  // no host
        {"smb://share/setup.exe", "http://maker.test/"},
    };
    // A fresh popup is opened for every case, because each click closes the popup whichever
    // address it opened.
    for (const TCase& c : cases) {
        desktop_.OpenedUrls.clear();
        TNewVer* popup = Open(c.Offered);
        QTest::mouseClick(popup->Label2, Qt::LeftButton);
        ASSERT_EQ(desktop_.OpenedUrls.size(), 1u) << c.Offered;
        EXPECT_EQ(desktop_.OpenedUrls[0], QUrl(c.Opened)) << c.Offered;
        EXPECT_TRUE(QTest::qWaitFor([&] { return popup_.isNull(); }, 5000))
            << c.Offered;  // closes either way
    }
}

TEST_F(NewVerTest, DraggingMovesItButNotWithTheRightButton) {
    TNewVer* popup = Open();
    const QPoint start = popup->pos();
    guitest::Drag(popup->Image1, Qt::LeftButton, QPoint(-30, 40));
    EXPECT_EQ(popup->pos(), start + QPoint(-30, 40));
    // A right-button drag, here on the panel, leaves the position as the left drag on the picture
    // set it.
    guitest::Drag(popup->Panel1, Qt::RightButton, QPoint(-30, 40));
    EXPECT_EQ(popup->pos(), start + QPoint(-30, 40));
}

TEST_F(NewVerTest, TheLinkTakesTheHighlightColourUnderThePointer) {
    TNewVer* popup = Open();
    QCursor::setPos(popup->Label2->mapToGlobal(popup->Label2->rect().center()));
    // The colour check relies on the real pointer position, so it is skipped where the platform
    // ignores QCursor::setPos.
    if (!popup->Label2->rect().contains(popup->Label2->mapFromGlobal(QCursor::pos())))
        GTEST_SKIP() << "the platform does not move the pointer";
    // The link-timer slot is called directly, so the colour updates without waiting for the timer.
    popup->TimerLinkTimer();
    EXPECT_EQ(popup->Label2->palette().color(QPalette::WindowText),
              popup->palette().color(QPalette::Highlight));
    QCursor::setPos(popup->mapToGlobal(QPoint(2, 2)));
    popup->TimerLinkTimer();
    EXPECT_EQ(popup->Label2->palette().color(QPalette::WindowText),
              popup->palette().color(QPalette::WindowText));
}

}  // namespace
