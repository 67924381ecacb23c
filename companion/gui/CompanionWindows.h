#pragma once
// The companion windows: Language, Feedback, the update popup and About, and the translated
// Yes/No confirmation. The main window fills a TCompanionContext once (in FormCreate) and hands
// it to every window it opens.

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string>

class TTranslator;

struct TCompanionContext {
    std::string CompanyName;                                  // from the version block ("QUENDRA")
    std::string ProductName;                                  // ("Proxy Server")
    std::string DisplayName;                                  // CompanyName + " - " + ProductName
    std::string VersionText;                                  // "%d.%d" of the file version ("1.2")
    std::string DataFolder;                                   // ends with '/'
    std::function<void(const std::string&)> SetLanguageFile;  // the main window's method
    // The language the windows translate with and list; null: the process-wide one (tests give
    // their own).
    const TTranslator* Translator = nullptr;
    // The licence text that "License..." opens; empty: the run-time file "license.txt".
    std::string LicenseFile;
};

// Yes/No confirmation with translated captions; returns true for Yes. An empty title becomes the
// translation of "Confirmation", empty captions the translations of "Yes" and "No" (given
// captions go to the buttons in order, as long as they last). Shown through ShowModal.
bool CaptionedMessageDialog(QWidget* parent, const QString& text, const QString& title = {},
                            const QStringList& buttonCaptions = {},
                            QMessageBox::Icon icon = QMessageBox::Question);

#include "companion/gui/AboutBox.h"
#include "companion/gui/FeedbackForm.h"
#include "companion/gui/NewVer.h"
#include "companion/gui/TranslateForm.h"
