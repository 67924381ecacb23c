/*
 * Tests the About window: its captions and sizes, and the falling-character animation, which a 50
 * ms timer steps into an off-screen canvas through the shared TFallingCharacters instance. It also
 * covers the page links, the license action, the hidden picture that a double-click slides in, and
 * dragging the window by its parts. A TDesktopRecorder set up before each window records opened
 * addresses and message boxes instead of passing them to the desktop. The drop table is one global
 * instance, so tests call ResetAnimation before they inspect it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "companion/FallingCharacters.h"
#include "companion/gui/AboutBox.h"
#include "tests/companion_gui/GuiTestSupport.h"

namespace {

// Masking to the low 24 bits drops alpha, so a pixel counts as black whenever its red, green and
// blue are all zero.
bool AllBlack(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != 0) return false;
    return true;
}

class AboutBoxTest : public testing::Test {
  protected:
    // This is declared before about_, so the desktop hooks and the maker host are in place before
    // the window is built.
    guitest::TDesktopRecorder desktop_;
    TAboutBox about_{guitest::MakeContext()};
};

TEST_F(AboutBoxTest, CaptionsAndLayout) {
    EXPECT_EQ(about_.windowTitle(), "About Proxy Server");
    EXPECT_EQ(about_.size(), QSize(446, 374));
    EXPECT_EQ(about_.Label2->text(), "Proxy Server 1.2");
    EXPECT_EQ(about_.BitBtn1->text(), "OK");
    EXPECT_EQ(about_.BitBtn2->text(), "Info");
    EXPECT_EQ(about_.Label5->text(), "maker.test");
    EXPECT_EQ(about_.Label5->toolTip(), "http://maker.test/");
    EXPECT_EQ(about_.Panel1->size(), QSize(350, 291));
    // The hidden panel is centred in the 446×374 window, which puts its corner at x = 61, y = 77.
    EXPECT_EQ(about_.PanelEgg->geometry(), QRect((446 - 324) / 2, (374 - 220) / 2, 324, 220));
    EXPECT_FALSE(about_.PanelEgg->isVisibleTo(&about_));
    EXPECT_EQ(about_.tmTimer->interval(), 50);
    EXPECT_TRUE(about_.tmTimer->isActive());
}

TEST_F(AboutBoxTest, AResetFillsTheDropTableForTheSurface) {
    // ResetAnimation sizes the grid from the canvas in 8×12 cells and refills the shared drop
    // table at two drops per column.
    about_.ResetAnimation();
    const TFallingCharacters& rain = TFallingCharacters::Instance();
    EXPECT_EQ(about_.charWidth, 8);
    EXPECT_EQ(about_.charHeight, 12);
    EXPECT_EQ(about_.matrixWidth, about_.bitmapWidth / 8);
    EXPECT_EQ(about_.matrixHeight, about_.bitmapHeight / 12);
    ASSERT_GT(about_.matrixWidth, 0);
    ASSERT_EQ(rain.DropCount(), 2 * about_.matrixWidth);
    for (int i = 0; i < rain.DropCount(); ++i) {
        const TFallingCharacters::TDrop& drop = rain.Drop(i);
        EXPECT_EQ(drop.Column, i % about_.matrixWidth) << i;
        EXPECT_GE(drop.Row, 0) << i;
        EXPECT_LT(drop.Row, about_.matrixHeight) << i;
        EXPECT_GE(drop.Speed, 1) << i;
        EXPECT_LE(drop.Speed, 3) << i;
        EXPECT_GE(drop.Intensity, 0) << i;
        EXPECT_LE(drop.Intensity, 99) << i;
    }
    // A reset only fills the table; nothing is painted until the timer fires, so the canvas is
    // still black.
    EXPECT_TRUE(AllBlack(about_.outCanvas()));
}

TEST_F(AboutBoxTest, ATimerStepDrawsGreenCharacters) {
    about_.ResetAnimation();
    const unsigned before = TFallingCharacters::Instance().StepCounter();
    // Calling the timer slot directly runs exactly one step without waiting 50 ms.
    about_.tmTimerTimer();
    EXPECT_EQ(TFallingCharacters::Instance().StepCounter(), before + 1);
    const QImage& canvas = about_.outCanvas();
    bool greenest = false;
    for (int y = 0; y < canvas.height() && !greenest; ++y)
        for (int x = 0; x < canvas.width() && !greenest; ++x) {
            const QColor c = canvas.pixelColor(x, y);
            // The scan stops at the first pixel whose green is non-zero and at least as large as
            // its red and blue. That matches the shades BrightColor and DimColor give for any
            // intensity above 0.
            greenest = c.green() > 0 && c.green() >= c.red() && c.green() >= c.blue();
        }
    EXPECT_TRUE(greenest);
}

TEST_F(AboutBoxTest, TheLinksOpenTheMakersPages) {
    struct TCase {
        std::function<void()> Click;
        QString Opened;
    };
    // The credits page uses https, while the uninstall page and the name label use http.
    const TCase cases[] = {
        {[&] { about_.Credits1->trigger(); }, "https://maker.test/blog/credits-and-acknowledgements/"},
        {[&] { about_.Howtouninstall1->trigger(); },
         "http://maker.test/blog/how-to-uninstall-quendra-software/"},
        {[&] { QTest::mouseClick(about_.Label5, Qt::LeftButton); }, "http://maker.test/"},
    };
    // The window is shown so that the label can receive a real mouse click.
    about_.show();
    for (const TCase& c : cases) {
        desktop_.OpenedUrls.clear();
        c.Click();
        // Exactly one recorded address per click shows that no action opens its page twice.
        ASSERT_EQ(desktop_.OpenedUrls.size(), 1u) << c.Opened.toStdString();
        EXPECT_EQ(desktop_.OpenedUrls[0], QUrl(c.Opened));
    }
}

// This test builds its own window because the license path must be in the context before
// construction. The process id in the file name keeps parallel runs apart.
TEST(AboutBoxLicenseTest, LicenseOpensTheFileOrSaysItIsMissing) {
    guitest::TDesktopRecorder desktop;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("license-" + std::to_string(getpid()) + ".txt")).string();
    TCompanionContext context = guitest::MakeContext();
    context.LicenseFile = path;
    TAboutBox about(context);

    about.LicensePrivacyPolicy1->trigger();
    ASSERT_EQ(desktop.Messages.size(), 1u);
    EXPECT_EQ(desktop.Messages[0].Title, "License");
    EXPECT_EQ(desktop.Messages[0].Text, "File not found!");
    EXPECT_EQ(desktop.Messages[0].Icon, QMessageBox::Critical);
    EXPECT_TRUE(desktop.OpenedUrls.empty());

    // The same action is triggered again once the file exists, and now it opens the file as a
    // local URL with no message box.
    std::ofstream(path) << "MIT License\n";
    about.LicensePrivacyPolicy1->trigger();
    ASSERT_EQ(desktop.OpenedUrls.size(), 1u);
    EXPECT_EQ(desktop.OpenedUrls[0], QUrl::fromLocalFile(QString::fromStdString(path)));
    std::filesystem::remove(path);
}

// A double-click on Image1 shows the hidden panel and starts a 5 ms timer. The timer slides Panel1
// to the right until it is past the window's edge, keeping its height.
TEST_F(AboutBoxTest, TheHiddenPictureSlidesInAndBack) {
    about_.show();
    const QPoint home = about_.Panel1->pos();
    QTest::mouseDClick(about_.Image1, Qt::LeftButton);
    EXPECT_TRUE(about_.PanelEgg->isVisible());
    EXPECT_TRUE(about_.TimerEgg->isActive());
    EXPECT_EQ(about_.TimerEgg->interval(), 5);

    // While the panel slides, neither picture answers a double-click.
    QTest::mouseDClick(about_.ImageEgg, Qt::LeftButton);
    EXPECT_TRUE(about_.PanelEgg->isVisible());
    // The timer stops itself when the slide ends; the test waits up to 10 seconds for that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !about_.TimerEgg->isActive(); }, 10000));
    EXPECT_GT(about_.Panel1->x(), about_.width());
    EXPECT_EQ(about_.Panel1->y(), home.y());

    // Once the slide is over, a double-click on the hidden picture hides it and puts Panel1 back
    // at x = (446 - 350) / 2 = 48.
    QTest::mouseDClick(about_.ImageEgg, Qt::LeftButton);
    EXPECT_FALSE(about_.PanelEgg->isVisible());
    EXPECT_EQ(about_.Panel1->pos(), QPoint((446 - 350) / 2, home.y()));
}

TEST_F(AboutBoxTest, DraggingThePanelThePicturesOrTheNameMovesTheWindow) {
    about_.show();
    struct TCase {
        QWidget* On;
        Qt::MouseButton Button;
        QPoint By, Moved;
    };
    const TCase cases[] = {
        {about_.Panel1, Qt::LeftButton, {12, 7}, {12, 7}},
        {about_.Image2, Qt::MiddleButton, {-4, 9}, {-4, 9}},
        {about_.Label2, Qt::LeftButton, {3, -2}, {3, -2}},
        {about_.Image1, Qt::RightButton, {50, 50}, {0, 0}},  // not with the right button
    };
    // Left and middle drags move the window by exactly the pointer's offset; a right-button drag
    // leaves it where it was.
    for (const TCase& c : cases) {
        const QPoint before = about_.pos();
        guitest::Drag(c.On, c.Button, c.By);
        EXPECT_EQ(about_.pos(), before + c.Moved) << c.On->objectName().toStdString();
    }
}

}  // namespace
