#pragma once
// What the window tests share: a context, and the desktop seams turned into records.

#include <QApplication>
#include <QMouseEvent>
#include <QUrl>
#include <QtTest/QTest>
#include <string>
#include <vector>

#include "companion/Website.h"
#include "companion/gui/CompanionWindows.h"
#include "companion/gui/Desktop.h"

namespace guitest {

inline TCompanionContext MakeContext() {
    TCompanionContext context;
    context.CompanyName = "QUENDRA";
    context.ProductName = "Proxy Server";
    context.DisplayName = "QUENDRA - Proxy Server";
    context.VersionText = "1.2";
    context.DataFolder = "/tmp/";
    return context;
}

// Records every desktop side effect while it lives; every modal dialog is answered with
// `ModalAnswer` (a QMessageBox::StandardButton or a QDialog::DialogCode).
struct TDesktopRecorder {
    std::vector<QUrl> OpenedUrls;
    std::vector<TMessage> Messages;
    int Beeps = 0;
    std::vector<QString> ModalTexts;
    int ModalAnswer = QMessageBox::No;

    TDesktopRecorder() {
        SetMakerWebsiteHost("maker.test");
        SetOpenUrlHook([this](const QUrl& url) { OpenedUrls.push_back(url); });
        SetMessageHook([this](const TMessage& message) { Messages.push_back(message); });
        SetBeepHook([this] { ++Beeps; });
        SetModalHook([this](QDialog& dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(&dialog)) ModalTexts.push_back(box->text());
            dialog.done(ModalAnswer);
        });
    }
    ~TDesktopRecorder() {
        SetOpenUrlHook({});
        SetMessageHook({});
        SetBeepHook({});
        SetModalHook({});
    }
    TDesktopRecorder(const TDesktopRecorder&) = delete;
    TDesktopRecorder& operator=(const TDesktopRecorder&) = delete;
};

// Presses `button` on `on`, moves the pointer by `by` with the button held, and releases it.
inline void Drag(QWidget* on, Qt::MouseButton button, QPoint by) {
    const QPointF local(5, 5);
    const QPointF from = on->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, from, button, button, Qt::NoModifier);
    QApplication::sendEvent(on, &press);
    QMouseEvent move(QEvent::MouseMove, local + by, from + by, Qt::NoButton, button, Qt::NoModifier);
    QApplication::sendEvent(on, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local + by, from + by, button, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(on, &release);
}

}  // namespace guitest
