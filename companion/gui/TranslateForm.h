#pragma once
// The Language window: lists the language files with their flags, shows who translated the one
// selected, and restarts the program through a script when another language is chosen.

#include <QDialog>
#include <QIcon>
#include <functional>
#include <memory>
#include <string>

#include "companion/gui/CompanionWindows.h"

namespace Ui {
class TranslateForm;
}
class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPainter;
class QPlainTextEdit;
class QPushButton;

class TTranslateForm : public QDialog {
    Q_OBJECT
  public:
    explicit TTranslateForm(const TCompanionContext& context, QWidget* parent = nullptr);
    ~TTranslateForm() override;

    // Replaces "run the restart script and end the application" (tests); the script is still
    // written. The hook gets the folder that holds the script. Empty: the real restart.
    static void SetRestartHook(std::function<void(const std::string& dataFolder)> hook);

    // The flag picture of an item text (VirtualImageList1's collection name).
    static QIcon FlagPicture(const QString& itemText);
    // Draws one list item: its flag at the left of `rect`, its text beside it at the same top.
    static void ComboBox1DrawItem(QPainter& painter, const QRect& rect, const QString& text);

    QComboBox* ComboBox1 = nullptr;
    QPlainTextEdit* RichEdit1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QPushButton* Button1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Copy1 = nullptr;
    QAction* SelectAll1 = nullptr;

  public slots:
    void FormCreate();
    void ComboBox1Change();
    void Button1Click();
    void Copy1Click();
    void SelectAll1Click();
    void Label3Click();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Restart(const QString& itemText);

    TCompanionContext context_;
    std::unique_ptr<Ui::TranslateForm> ui_;
    QString shownAtOpening_;
};
