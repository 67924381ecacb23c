/*
 * Routes the window system's side effects through replaceable hooks. Each public call runs its
 * hook when one is set and otherwise the Qt default, and each setter replaces the stored hook.
 */
#include "companion/gui/Desktop.h"

#include <QApplication>
#include <QDesktopServices>

namespace {
// The hooks are set and used on the UI thread only.
std::function<void(const QUrl&)>& OpenUrlHook() {
    // A function-local static gives each hook a single instance from its first use; it stays empty
    // until a setter fills it.
    static std::function<void(const QUrl&)> hook;
    return hook;
}
std::function<void(const TMessage&)>& MessageHook() {
    static std::function<void(const TMessage&)> hook;
    return hook;
}
std::function<void()>& BeepHook() {
    static std::function<void()> hook;
    return hook;
}
std::function<void(QDialog&)>& ModalHook() {
    static std::function<void(QDialog&)> hook;
    return hook;
}
}  // namespace

void OpenUrl(const QUrl& url) {
    // An empty std::function tests false, so setting an empty hook brings back the default path.
    if (OpenUrlHook()) {
        OpenUrlHook()(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

void ShowMessage(const TMessage& message) {
    if (MessageHook()) {
        MessageHook()(message);
        return;
    }
    // Without a hook, the box blocks in its own event loop until OK or close.
    QMessageBox box(message.Icon, message.Title, message.Text, QMessageBox::Ok, message.Parent);
    box.exec();
}

void ShowErrorMessage(QWidget* parent, const QString& text) {
    ShowMessage({parent, QStringLiteral("Proxy Server"), text, QMessageBox::Critical});
}

void Beep() {
    if (BeepHook()) {
        BeepHook()();
        return;
    }
    QApplication::beep();
}

void ShowModal(QDialog& dialog) {
    if (ModalHook()) {
        ModalHook()(dialog);
        return;
    }
    dialog.exec();
}

void SetOpenUrlHook(std::function<void(const QUrl&)> hook) {
    OpenUrlHook() = std::move(hook);
}
void SetMessageHook(std::function<void(const TMessage&)> hook) {
    MessageHook() = std::move(hook);
}
void SetBeepHook(std::function<void()> hook) {
    BeepHook() = std::move(hook);
}
void SetModalHook(std::function<void(QDialog&)> hook) {
    ModalHook() = std::move(hook);
}
