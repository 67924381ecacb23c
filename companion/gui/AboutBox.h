#pragma once
// The About window: logo, icon, name and version over a black background with falling
// characters; an "Info" drop-down with the maker's pages and the licence; a hidden picture that
// slides into view when the icon is double-clicked.

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <memory>

#include "companion/gui/CompanionGui.h"
#include "companion/gui/CompanionWindows.h"

namespace Ui {
class AboutBox;
}
class QAction;
class QFrame;
class QLabel;
class QMenu;
class QMouseEvent;
class QPushButton;
class QTimer;

// Opens `menu` below `button`, unless the same pair's menu closed less than 100 ms ago: then the
// click only closed it, and nothing opens.
void DropDownMenu(QPushButton* button, QMenu* menu);

class TAboutBox : public QDialog {
    Q_OBJECT
  public:
    explicit TAboutBox(const TCompanionContext& context, QWidget* parent = nullptr);
    ~TAboutBox() override;

    // The falling characters' cell size and grid (matrixWidth × matrixHeight cells) for a
    // surface of bitmapWidth × bitmapHeight pixels.
    int bitmapWidth = 0;
    int bitmapHeight = 0;
    int charWidth = 8;
    int charHeight = 12;
    int matrixWidth = 0;
    int matrixHeight = 0;
    // Starts the falling characters over: step counter 0, a reset, the 50 ms timer.
    void StartAnimation();
    // Empties the drop table for the surface size, adds two drops per column and paints the
    // surface black; runs again on every resize.
    void ResetAnimation();
    // The surface the characters are drawn on, shown as the window's background.
    const QImage& outCanvas() const { return canvas_; }

    QFrame* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label5 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Credits1 = nullptr;
    QAction* Howtouninstall1 = nullptr;
    QAction* LicensePrivacyPolicy1 = nullptr;
    QFrame* PanelEgg = nullptr;
    QLabel* ImageEgg = nullptr;
    QTimer* tmTimer = nullptr;
    QTimer* TimerEgg = nullptr;

  public slots:
    void FormCreate();
    void tmTimerTimer();
    void TimerEggTimer();
    void Image1DblClick();
    void ImageEggDblClick();
    void BitBtn1Click();
    void BitBtn2Click();
    void Credits1Click();
    void Howtouninstall1Click();
    void LicensePrivacyPolicy1Click();
    void Label5Click();
    void HighDPIImageYukle();
    void FormResize();

  public:
    // Dragging by the background, Panel1, Image1, Image2, Label2 or ImageEgg; each answers
    // whether it took the event.
    bool FormMouseDown(QMouseEvent* event);
    bool FormMouseMove(QMouseEvent* event);
    bool FormMouseUp(QMouseEvent* event);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void ResetCanvas();
    QRect CellRect(int column, int row) const;

    TCompanionContext context_;
    std::unique_ptr<Ui::AboutBox> ui_;
    QImage canvas_;
    companiongui::TWindowDrag drag_;
};
