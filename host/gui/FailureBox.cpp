/*
 * Turns exceptions into error boxes. RunHandler wraps one call and TProxyApplication::notify wraps
 * every event delivery, and both pass the failure to ShowFailure, which shows its message through
 * ErrorBoxText. Only exceptions derived from std::exception are caught.
 */
#include "host/gui/FailureBox.h"

#include <QWidget>

#include "companion/gui/Desktop.h"

QString ErrorBoxText(const QString& message) {
    // "Port busy" becomes "Port busy.", an empty message becomes ".", and "Done." or "Failed!"
    // stays as it is.
    if (message.isEmpty() || message.back() > QChar('.')) return message + QChar('.');
    return message;
}

void ShowFailure(QWidget* parent, const std::exception& failure) {
    ShowErrorMessage(parent, ErrorBoxText(QString::fromUtf8(failure.what())));
}

bool RunHandler(QWidget* parent, const std::function<void()>& handler) {
    try {
        handler();
        return true;
    } catch (const std::exception& failure) {
        ShowFailure(parent, failure);
        return false;
    }
}

TProxyApplication::TProxyApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The name, not the display name: Qt appends a display name to every window's title.
    setApplicationName(kTitle);
}

bool TProxyApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& failure) {
        ShowFailure(activeWindow(), failure);
        return false;
    }
}
