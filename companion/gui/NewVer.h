#pragma once
// The update popup: a small borderless window in the top-right corner of the screen that
// announces a new version and offers its download link. It opens with a short animation, closes
// itself when the process-wide countdown runs out, and deletes itself when closed.

#include <QPoint>
#include <QWidget>
#include <memory>
#include <string>

#include "companion/gui/CompanionGui.h"
#include "companion/gui/CompanionWindows.h"

namespace Ui {
class NewVer;
}
class QLabel;
class QMouseEvent;
class QTimer;
class QToolButton;

class TNewVer : public QWidget {
    Q_OBJECT
  public:
    // A popup without an offered version (its link opens the maker's site root).
    explicit TNewVer(const TCompanionContext& context, QWidget* parent = nullptr);
    // The popup for the version the update check found and the address it offered.
    TNewVer(const TCompanionContext& context, const std::string& serverVersion,
            const std::string& downloadURL, QWidget* parent = nullptr);
    ~TNewVer() override;

    // The countdown lives for the whole process: eleven ticks of TimerClose, shared by every
    // popup. Reading and resetting it is for tests.
    static constexpr int kCloseCountdown = 11;
    static int CloseCountdown();
    static void ResetCloseCountdown(int ticks = kCloseCountdown);

    // What a click on the link opens.
    std::string LinkAddress() const;

    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QWidget* Panel1 = nullptr;  // the strip that holds the close button
    QToolButton* Button1 = nullptr;
    QTimer* TimerStart = nullptr;
    QTimer* TimerClose = nullptr;
    QTimer* TimerLink = nullptr;

  public slots:
    void FormCreate();
    void TimerStartTimer();
    void TimerCloseTimer();
    void TimerLinkTimer();
    void Label2Click();
    void Button1Click();

    // Dragging by the background, the picture, the title or the close button's strip; each
    // answers whether it took the event.
    bool FormMouseDown(QMouseEvent* event);
    bool FormMouseMove(QMouseEvent* event);
    bool FormMouseUp(QMouseEvent* event);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void Animate(bool opening);

    TCompanionContext context_;
    std::string serverVersion_;
    std::string downloadURL_;
    std::unique_ptr<Ui::NewVer> ui_;
    QWidget* previouslyActive_ = nullptr;
    companiongui::TWindowDrag drag_;
    bool closing_ = false;
};
