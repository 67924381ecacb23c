#pragma once
// The window system's side effects that tests must see without a browser, a speaker or a
// blocking modal loop: every companion and host window goes through these. Each has a hook that
// replaces it (pass an empty function to restore the default).

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QUrl>
#include <functional>

// QDesktopServices::openUrl unless a hook is set. Failures are ignored.
void OpenUrl(const QUrl& url);

// A message box: title, text and icon, one OK button; modal unless a hook is set.
struct TMessage {
    QWidget* Parent = nullptr;
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
};
void ShowMessage(const TMessage& message);
// A message box titled "Proxy Server" with the error icon.
void ShowErrorMessage(QWidget* parent, const QString& text);

// QApplication::beep unless a hook is set.
void Beep();

// dialog.exec(), or the hook; the caller reads dialog.result() afterwards.
void ShowModal(QDialog& dialog);

void SetOpenUrlHook(std::function<void(const QUrl&)> hook);
void SetMessageHook(std::function<void(const TMessage&)> hook);
void SetBeepHook(std::function<void()> hook);
void SetModalHook(std::function<void(QDialog&)> hook);
