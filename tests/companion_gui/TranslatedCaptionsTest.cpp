// Every companion window shows its texts in the language in effect.
#include <gtest/gtest.h>

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "companion/Translation.h"
#include "tests/companion_gui/GuiTestSupport.h"

namespace {

class TranslatedCaptionsTest : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        translator_.LoadLanguage(PROXY_SOURCE_LANGUAGES, GetParam(), 1033);
        ASSERT_TRUE(translator_.LanguageCatalog.has_value());
        context_ = guitest::MakeContext();
        context_.Translator = &translator_;
    }
    QString Tr(const char* key) const { return QString::fromStdString(translator_.TranslateText(key)); }

    TTranslator translator_;
    TCompanionContext context_;
    guitest::TDesktopRecorder desktop_;
};

TEST_P(TranslatedCaptionsTest, WindowsShowTheirTextsTranslated) {
    TFeedbackForm feedback(context_);
    EXPECT_EQ(feedback.windowTitle(), "Proxy Server " + Tr("feedback"));
    EXPECT_EQ(feedback.Label2->text(), Tr("What did you like or dislike?"));
    EXPECT_EQ(feedback.BitBtn1->text(), Tr("Send"));
    EXPECT_NE(feedback.BitBtn1->text(), "Send");

    TAboutBox about(context_);
    EXPECT_EQ(about.windowTitle(), Tr("About %s").replace("%s", "Proxy Server"));
    EXPECT_EQ(about.BitBtn2->text(), Tr("Info"));
    EXPECT_EQ(about.LicensePrivacyPolicy1->text(), Tr("License..."));

    TNewVer popup(context_, "1.3", "");
    EXPECT_EQ(popup.Label1->text(), Tr("UPDATE AVAILABLE"));
    EXPECT_EQ(popup.Label2->text(), Tr("Click to download") + " Proxy Server 1.3");
}

TEST_P(TranslatedCaptionsTest, FeedbackSendsTheEnglishMarkerWithTheTranslatedCaption) {
    TFeedbackForm feedback(context_);
    QTest::mousePress(feedback.Panel4, Qt::LeftButton);
    const TFeedbackInput input = feedback.Input();
    EXPECT_EQ(FeedbackText(input).rfind("I like it! (" + translator_.TranslateText("I like it!") + ")\r", 0),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Shipped, TranslatedCaptionsTest,
                         testing::Values("German.lang.txt", "French.lang.txt", "Spanish.lang.txt",
                                         "Turkish.lang.txt"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

}  // namespace
