/*
 * Builds a Yes/No message box, renames its two buttons from the given or translated captions, and
 * answers whether Yes was chosen once ShowModal returns.
 */
#include <QAbstractButton>

#include "companion/Translation.h"
#include "companion/gui/CompanionWindows.h"
#include "companion/gui/Desktop.h"

bool CaptionedMessageDialog(QWidget* parent, const QString& text, const QString& title,
                            const QStringList& buttonCaptions, QMessageBox::Icon icon) {
    auto tr = [](const char* key) { return QString::fromStdString(TranslateText(key)); };
    QMessageBox box(icon, title.isEmpty() ? tr("Confirmation") : title, text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    const QStringList captions = buttonCaptions.isEmpty() ? QStringList{tr("Yes"), tr("No")} : buttonCaptions;
    const QList<QAbstractButton*> buttons{box.button(QMessageBox::Yes), box.button(QMessageBox::No)};
    // Captions go to Yes and then No, so a single caption renames only Yes, and any caption past
    // the second is ignored.
    for (qsizetype i = 0; i < buttons.size() && i < captions.size(); ++i) buttons[i]->setText(captions[i]);
    box.setDefaultButton(QMessageBox::Yes);
    ShowModal(box);
    return box.result() == QMessageBox::Yes;
}
