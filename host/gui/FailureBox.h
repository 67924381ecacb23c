#pragma once
// Failures that reach the window: shown in the application's error box, titled "Proxy Server",
// after which the program goes on.

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

class QWidget;

// The box's text: the failure's message with a final "." added unless it already ends in "." or
// in a character that sorts before it.
QString ErrorBoxText(const QString& message);

// Shows `failure` in the error box.
void ShowFailure(QWidget* parent, const std::exception& failure);

// Runs `handler`; a failure it raises is shown in the error box instead of going further.
// Answers whether the handler ended normally.
bool RunHandler(QWidget* parent, const std::function<void()>& handler);

// The application object of the desktop program: a failure that escapes an event handler is shown
// in the error box and the event loop goes on.
class TProxyApplication : public QApplication {
  public:
    // The application title: the caption of the program's message boxes.
    static constexpr const char* kTitle = "Proxy Server";

    TProxyApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
