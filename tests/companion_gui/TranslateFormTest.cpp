/*
 * Tests the language window. It lists English plus each language whose file the translator finds,
 * sorted by name, and selects the language that is loaded. It shows the chosen language's
 * translators one per line, with its captions translated by the context's translator. When OK is
 * pressed on a different language, it asks about a restart; on yes it stores the file name, writes
 * start.sh into the data folder and calls a static restart hook. Each test gets its own temporary
 * data folder, and teardown removes that folder and clears the restart hook.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "companion/Translation.h"
#include "companion/gui/TranslateForm.h"
#include "platform/Files.h"
#include "tests/companion_gui/GuiTestSupport.h"

namespace {

namespace fs = std::filesystem;

QStringList Items(const QComboBox& box) {
    QStringList items;
    for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
    return items;
}

// Empty text gives no lines at all, since splitting an empty string would yield one empty item.
QStringList Lines(const QPlainTextEdit& edit) {
    return edit.toPlainText().isEmpty() ? QStringList{} : edit.toPlainText().split(QLatin1Char('\n'));
}

class TranslateFormTest : public testing::Test {
  protected:
    void SetUp() override {
        // Loading with an empty file name gives the English state that the first test expects.
        shipped_.LoadLanguage(PROXY_SOURCE_LANGUAGES, "", 1033);
        context_ = guitest::MakeContext();
        context_.Translator = &shipped_;
        // The process id keeps concurrent runs apart. The trailing slash matters because the
        // form's script path is the folder with "start.sh" appended directly.
        dataFolder_ = fs::temp_directory_path() / ("translate-form-" + std::to_string(getpid()));
        fs::create_directories(dataFolder_);
        context_.DataFolder = dataFolder_.string() + "/";
    }
    void TearDown() override {
        TTranslateForm::SetRestartHook({});
        fs::remove_all(dataFolder_);
    }

    TTranslator shipped_;
    TCompanionContext context_;
    fs::path dataFolder_;
    guitest::TDesktopRecorder desktop_;
};

TEST_F(TranslateFormTest, ListsTheShippedFilesAndEnglishSorted) {
    TTranslateForm form(context_);
    EXPECT_EQ(Items(*form.ComboBox1), (QStringList{"English", "French", "German", "Spanish", "Turkish"}));
    EXPECT_EQ(form.ComboBox1->currentText(), "English");
    // English has a single credit line, Quendra.
    EXPECT_EQ(Lines(*form.RichEdit1), QStringList{"Quendra"});
    EXPECT_EQ(form.windowTitle(), "Language");
    EXPECT_EQ(form.size(), QSize(622, 227));
    for (const char* name : {"Label1", "Label2", "ComboBox1", "RichEdit1", "Label3", "Button1"})
        EXPECT_NE(form.findChild<QWidget*>(name), nullptr) << name;
}

TEST_F(TranslateFormTest, ChoosingALanguageShowsItsTranslatorsOneALine) {
    TTranslateForm form(context_);
    form.ComboBox1->setCurrentText("German");
    const std::string credits = LanguageCredits(PROXY_SOURCE_LANGUAGES, "German");
    QStringList expected;
    // The expected lines come from the same credits helpers, so the test follows whatever the
    // shipped German file holds.
    for (const std::string& line : SplitCredits(credits)) expected << QString::fromStdString(line);
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(Lines(*form.RichEdit1), expected);
    form.ComboBox1->setCurrentText("English");
    // Going back to English shows only its own credit, so the text is replaced, not appended to.
    EXPECT_EQ(Lines(*form.RichEdit1), QStringList{"Quendra"});
}

TEST_F(TranslateFormTest, TheLoadedLanguageIsSelectedAndTranslatesTheCaptions) {
    TTranslator german;
    german.LoadLanguage(PROXY_SOURCE_LANGUAGES, "German.lang.txt", 1033);
    context_.Translator = &german;
    TTranslateForm form(context_);
    EXPECT_EQ(form.ComboBox1->currentText(), "German");
    EXPECT_EQ(form.windowTitle().toStdString(), german.TranslateText("Language"));
    EXPECT_EQ(form.Label1->text().toStdString(), german.TranslateText("User Interface Language:"));
    EXPECT_EQ(form.Button1->text().toStdString(), german.TranslateText("OK"));
    // This makes sure the German caption really differs, so the equal comparisons above prove that
    // a translation took place.
    EXPECT_NE(form.Label1->text(), "User Interface Language:");
}

TEST_F(TranslateFormTest, WithoutLanguageFilesOnlyEnglishByQuendra) {
    TTranslator none;
    // An empty folder has no language files, which leaves only English.
    none.LoadLanguage(dataFolder_.string(), "", 1031);
    context_.Translator = &none;
    TTranslateForm form(context_);
    EXPECT_EQ(Items(*form.ComboBox1), QStringList{"English"});
    EXPECT_EQ(Lines(*form.RichEdit1), QStringList{"Quendra"});
}

// OK on the language shown at opening asks no question and just accepts.
TEST_F(TranslateFormTest, OkOnTheLanguageShownAtOpeningClosesWithoutAsking) {
    TTranslateForm form(context_);
    form.show();
    form.Button1->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_TRUE(desktop_.ModalTexts.empty());
}

TEST_F(TranslateFormTest, AnsweringNoToTheRestartKeepsTheWindowAndTheProgram) {
    std::vector<std::string> chosen;
    context_.SetLanguageFile = [&](const std::string& name) { chosen.push_back(name); };
    int restarts = 0;
    TTranslateForm::SetRestartHook([&](const std::string&) { ++restarts; });
    TTranslateForm form(context_);
    form.show();
    form.ComboBox1->setCurrentText("French");
    // Answering no keeps the window open, stores nothing and restarts nothing.
    desktop_.ModalAnswer = QMessageBox::No;
    form.Button1->click();
    EXPECT_EQ(desktop_.ModalTexts, std::vector<QString>{"Restart Application?"});
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(restarts, 0);
}

TEST_F(TranslateFormTest, AnsweringYesStoresTheChoiceWritesTheScriptAndRestarts) {
    std::vector<std::string> chosen;
    context_.SetLanguageFile = [&](const std::string& name) { chosen.push_back(name); };
    std::vector<std::string> restartFolders;
    TTranslateForm::SetRestartHook([&](const std::string& folder) { restartFolders.push_back(folder); });
    TTranslateForm form(context_);
    form.show();
    form.ComboBox1->setCurrentText("Spanish");
    desktop_.ModalAnswer = QMessageBox::Yes;
    form.Button1->click();
    // Only the language's file name is stored. The hook receives the data folder, and start.sh
    // there holds the restart script for the running executable.
    EXPECT_EQ(chosen, std::vector<std::string>{"Spanish.lang.txt"});
    EXPECT_EQ(restartFolders, std::vector<std::string>{context_.DataFolder});
    const auto script = platform::ReadWholeFile(context_.DataFolder + "start.sh");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script, RestartScriptText(platform::ExecutablePath()));
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

TEST_F(TranslateFormTest, EscapeClosesTheWindowFromTheButtonTheListAndTheCredits) {
    TTranslateForm form(context_);
    // One form is reused, and it is shown again on each pass because the pass before hid it.
    for (QWidget* from : std::initializer_list<QWidget*>{form.Button1, form.ComboBox1, form.RichEdit1}) {
        form.show();
        from->setFocus();
        QTest::keyClick(from, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible()) << from->objectName().toStdString();
    }
    EXPECT_TRUE(desktop_.ModalTexts.empty());
}

TEST_F(TranslateFormTest, SelectAllAndCopyPutTheCreditsOnTheClipboard) {
    TTranslateForm form(context_);
    form.ComboBox1->setCurrentText("Turkish");
    EXPECT_EQ(form.Copy1->text(), "Copy");
    EXPECT_EQ(form.SelectAll1->text(), "Select All");
    // The clipboard is cleared first so that stale content cannot make the check pass.
    QApplication::clipboard()->clear();
    form.SelectAll1->trigger();
    form.Copy1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), form.RichEdit1->toPlainText());
    EXPECT_FALSE(QApplication::clipboard()->text().isEmpty());
}

TEST_F(TranslateFormTest, ContributeLinkOpensTheTranslationPage) {
    TTranslateForm form(context_);
    form.show();
    QTest::mouseClick(form.Label3, Qt::LeftButton);
    ASSERT_EQ(desktop_.OpenedUrls.size(), 1u);
    EXPECT_EQ(desktop_.OpenedUrls[0], QUrl("https://maker.test/translation/"));
}

TEST_F(TranslateFormTest, ItemsCarryTheirFlags) {
    TTranslateForm form(context_);
    for (int i = 0; i < form.ComboBox1->count(); ++i)
        EXPECT_FALSE(form.ComboBox1->itemIcon(i).pixmap(24, 16).isNull())
            << form.ComboBox1->itemText(i).toStdString();
    // A language with no flag of its own still gets a non-empty placeholder picture.
    EXPECT_FALSE(TTranslateForm::FlagPicture("Klingon").pixmap(24, 16).isNull());  // the placeholder
}

TEST(CaptionedMessageDialogTest, WithoutTitleAndCaptionsItAsksForConfirmationWithYesAndNo) {
    guitest::TDesktopRecorder desktop;
    QStringList seen;
    // This replaces the recorder's modal hook for this test only; the recorder's destructor clears
    // it.
    SetModalHook([&](QDialog& dialog) {
        auto& box = dynamic_cast<QMessageBox&>(dialog);
        seen = {box.windowTitle(), box.button(QMessageBox::Yes)->text(), box.button(QMessageBox::No)->text()};
        EXPECT_EQ(box.icon(), QMessageBox::Question);
        dialog.done(QMessageBox::Yes);
    });
    // Without a title or captions, the box uses Confirmation, Yes and No with a question icon, and
    // a yes answer gives true.
    EXPECT_TRUE(CaptionedMessageDialog(nullptr, "Reset all settings?"));
    EXPECT_EQ(seen, (QStringList{"Confirmation", "Yes", "No"}));
}

TEST(CaptionedMessageDialogTest, GivesTheCaptionsToTheButtonsInOrderAndAnswersYes) {
    guitest::TDesktopRecorder desktop;
    struct TSeen {
        QString Title, Text, Yes, No;
    } seen;
    // The loop answers yes and then no; the call returns true only for yes, and the title and
    // captions are used in the order given.
    for (const auto& [answer, expected] :
         {std::pair{int(QMessageBox::Yes), true}, {int(QMessageBox::No), false}}) {
        // The answer is captured as a copy so that the hook sees this pass's value.
        SetModalHook([&, answer = answer](QDialog& dialog) {
            auto& box = dynamic_cast<QMessageBox&>(dialog);
            seen = {box.windowTitle(), box.text(), box.button(QMessageBox::Yes)->text(),
                    box.button(QMessageBox::No)->text()};
            dialog.done(answer);
        });
        EXPECT_EQ(CaptionedMessageDialog(nullptr, "Restart Application?", "Bestätigung", {"Ja", "Nein"}),
                  expected);
        EXPECT_EQ(seen.Title, "Bestätigung");
        EXPECT_EQ(seen.Text, "Restart Application?");
        EXPECT_EQ(seen.Yes, "Ja");
        EXPECT_EQ(seen.No, "Nein");
    }
}

}  // namespace
